#pragma once

// The proof that the tunnel carries traffic, through the engine's own SOCKS5 inbound on loopback
// (user "probe", whose traffic the engine routes into the WireGuard endpoint): a TCP probe that
// fetches the resolver's HTTPS trace page over TLS through a SOCKS CONNECT, then a UDP probe that
// sends one DNS query through a SOCKS UDP association, both under one deadline. A failure names, in
// its engine diagnostic, the step that was in progress.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "korvelant/core/secret.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::helper {

using protocol::TunnelError;

// The step in progress; each has the English label its failure carries.
enum class ProbeStep : std::uint8_t {
    local_socks_connection = 0,
    socks_method = 1,
    socks_authentication = 2,
    tcp_connect_reply = 3,
    tls_handshake = 4,
    https_response = 5,
    udp_association = 6,
    udp_dns_response = 7,
};
std::string_view probe_step_label(ProbeStep step) noexcept;

// The resolver's trace page is served under this name on 1.1.1.1; the DNS question asks for the
// reserved test domain.
inline constexpr std::string_view k_trace_host = "one.one.one.one";
inline constexpr std::string_view k_dns_test_name = "example.com";
inline constexpr std::string_view k_socks_user = "probe";
inline constexpr std::size_t k_dns_query_bytes = 29;
inline constexpr std::size_t k_dns_reply_buffer_bytes = 2048;

// Production uses the defaults; tests shorten the limit and trust their own CA.
struct ProbeSettings {
    // Both probes together.
    std::chrono::milliseconds limit{12000};
    // One more trusted root for the trace page (tests only; production none).
    std::string extra_trust_anchor_pem;
};

// Runs both probes. On failure: {network (or the probe's kind), engine_start, its codes, diagnostic
// {wireguard, its native code, the label of the step in progress}}. Cancelling it closes every
// socket it opened. The operation keeps its own copies of the password and the settings, so it may
// be started now and awaited later. (Pass the settings as a named object: g++ 12 copies a temporary
// inside a co_await expression byte by byte, which breaks the short-string buffer of its anchor.)
boost::asio::awaitable<std::expected<void, TunnelError>> run_tunnel_probes(core::SecretString password, std::uint16_t port,
                                                                           ProbeSettings settings);

// --- the bytes on the wire ------------------------------------------------------------------------

inline constexpr std::array<std::uint8_t, 3> k_socks_greeting{0x05, 0x01, 0x02};
inline constexpr std::array<std::uint8_t, 10> k_socks_connect_request{0x05, 0x01, 0x00, 0x01, 1, 1, 1, 1, 0x01, 0xBB};
inline constexpr std::array<std::uint8_t, 10> k_socks_udp_associate_request{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 10> k_socks_udp_header{0x00, 0x00, 0x00, 0x01, 1, 1, 1, 1, 0x00, 0x35};

// The RFC 1929 request for user "probe"; nothing for a password over 255 bytes.
std::optional<core::SecretBytes> socks_auth_request(std::string_view password);

// The address length a SOCKS reply head announces (4 for IPv4, 16 for IPv6) when it reads
// version 5, succeeded, reserved zero; nothing for any other head, domain names included.
std::optional<std::size_t> socks_reply_address_length(std::span<const std::uint8_t, 4> head) noexcept;

struct SocksAddress {
    std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
    bool ipv6 = false;
    std::uint16_t port = 0;
    bool operator==(const SocksAddress&) const = default;
};

// The bound address after a reply head: the address, 4 or 16 bytes as the head announced, then the
// port in network order (`address_and_port` holds 6 or 18 bytes).
SocksAddress socks_reply_address(std::span<const std::uint8_t> address_and_port) noexcept;

// Where the UDP relay is reached: an unspecified address stands for 127.0.0.1 with the same port;
// nothing unless it is then a loopback address (127/8 or ::1) with a port other than 0.
std::optional<SocksAddress> udp_relay_target(const SocksAddress& bound) noexcept;

// The 29-byte query for the test domain's A record with recursion desired.
std::array<std::uint8_t, k_dns_query_bytes> build_dns_query(std::uint16_t id) noexcept;

// The same ID, QR set, RCODE 0, one question equal to the query's; answers are not inspected.
bool dns_reply_matches(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query) noexcept;

// A datagram from the relay: the SOCKS UDP header for 1.1.1.1 port 53, then a reply that
// `dns_reply_matches` the query.
bool relay_reply_matches(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> query) noexcept;

// "HTTP/1." then any byte, a space and three digits.
bool is_http_status_head(std::span<const std::uint8_t, 12> head) noexcept;

// The exact request sent inside TLS.
std::string trace_request();

// {network, no stage}, with the operating-system error number when the error carries one.
TunnelError probe_io_failure(const boost::system::error_code& error);

}  // namespace korvelant::helper
