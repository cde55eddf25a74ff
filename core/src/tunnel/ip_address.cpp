/*
 * Parses and formats IPv4 and IPv6 addresses and address:port pairs through the system inet_pton
 * and inet_ntop calls. Each text is first copied into a zero-filled, NUL-terminated buffer. Socket
 * address texts take IPv6 only in brackets, "[addr]:port", and IPv4 otherwise, and to_string
 * writes them back in the same shape.
 */
#include "korvelant/core/tunnel/ip_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace korvelant::core {

namespace {

// inet_pton reads a C string: the text goes through a bounded copy, and a text holding a NUL, which
// would end that copy early and let a tail through unread, is refused first.
template <int Family, std::size_t Size>
std::optional<std::array<std::uint8_t, Size>> parse_address(std::string_view text) {
    constexpr std::size_t k_longest = INET6_ADDRSTRLEN;
    // The size limit leaves room for the terminating NUL inside the zero-filled copy.
    if (text.empty() || text.size() >= k_longest || text.find('\0') != std::string_view::npos) return std::nullopt;
    char copy[k_longest] = {};
    std::memcpy(copy, text.data(), text.size());
    std::array<std::uint8_t, Size> bytes{};
    // inet_pton returns 1 only on success; both 0 (bad text) and -1 (bad family) are refused.
    if (::inet_pton(Family, copy, bytes.data()) != 1) return std::nullopt;
    return bytes;
}

template <int Family, std::size_t Size>
std::string format_address(const std::array<std::uint8_t, Size>& bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    // Yields an empty string if inet_ntop fails.
    if (::inet_ntop(Family, bytes.data(), text, sizeof text) == nullptr) return {};
    return text;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // At most five digits keeps the value far inside uint32. Leading zeros are accepted, so
    // "00080" gives 80, while "65536" is refused below.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
    const auto bytes = parse_address<AF_INET, 4>(text);
    if (!bytes) return std::nullopt;
    return Ipv4Address{*bytes};
}

std::optional<Ipv6Address> parse_ipv6(std::string_view text) {
    const auto bytes = parse_address<AF_INET6, 16>(text);
    if (!bytes) return std::nullopt;
    return Ipv6Address{*bytes};
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    if (text.starts_with('[')) {
        // The first "]:" ends the address, so "[::1]:443" splits into "::1" and "443"; brackets
        // without a port are refused.
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        const auto address = parse_ipv6(text.substr(1, close - 1));
        const auto port = parse_port(text.substr(close + 2));
        if (!address || !port) return std::nullopt;
        return SocketAddress{*address, *port};
    }
    // Without brackets the last colon splits the text, and the part before it must be IPv4, so an
    // unbracketed "::1:80" fails.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto address = parse_ipv4(text.substr(0, colon));
    const auto port = parse_port(text.substr(colon + 1));
    if (!address || !port) return std::nullopt;
    return SocketAddress{*address, *port};
}

std::string to_string(const Ipv4Address& address) { return format_address<AF_INET>(address.octets); }
std::string to_string(const Ipv6Address& address) { return format_address<AF_INET6>(address.bytes); }

std::string to_string(const IpAddress& address) {
    return std::visit([](const auto& a) { return to_string(a); }, address);
}

std::string to_string(const SocketAddress& address) {
    const std::string port = std::to_string(address.port);
    // IPv6 is bracketed so that parse_socket_address can read the result back.
    if (const auto* v6 = std::get_if<Ipv6Address>(&address.address)) return "[" + to_string(*v6) + "]:" + port;
    return to_string(address.address) + ":" + port;
}

}  // namespace korvelant::core
