#pragma once

// IP addresses and socket addresses as the tunnel lease carries them: parsed once into their bytes,
// written back in one canonical text form, so no text from outside reaches a configuration as it came.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvelant::core {

struct Ipv4Address {
    std::array<std::uint8_t, 4> octets{};
    bool operator==(const Ipv4Address&) const = default;
};

struct Ipv6Address {
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const Ipv6Address&) const = default;
};

using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

struct SocketAddress {
    IpAddress address;
    std::uint16_t port = 0;
    bool operator==(const SocketAddress&) const = default;
};

// Dotted decimal, four octets of 1 to 3 digits without leading zeros ("010" is refused).
std::optional<Ipv4Address> parse_ipv4(std::string_view text);
// The usual IPv6 text forms, with an embedded dotted quad allowed; no zone ("%eth0").
std::optional<Ipv6Address> parse_ipv6(std::string_view text);
// "a.b.c.d:port" or "[v6]:port"; the port 1 to 5 decimal digits, at most 65535 (0 is read).
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Dotted decimal; IPv6 in the RFC 5952 form (lower case, the longest run of zero groups shortened).
std::string to_string(const Ipv4Address& address);
std::string to_string(const Ipv6Address& address);
std::string to_string(const IpAddress& address);
// "a.b.c.d:port" or "[v6]:port".
std::string to_string(const SocketAddress& address);

}  // namespace korvelant::core
