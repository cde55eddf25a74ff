/*
 * Encodes and checks the bytes the probes exchange: the SOCKS authentication request, reply head
 * and bound address, the relay target, a DNS question and its answer, the HTTP status line and the
 * trace request. It also maps steps to labels and I/O errors to failures. None of these functions
 * does I/O, so each works on plain byte spans; the probes call them between reads and writes and
 * treat a false or empty result as a mismatch.
 */
#include <algorithm>

#include "korvelant/helper/probe/probes.hpp"

namespace korvelant::helper {

std::string_view probe_step_label(ProbeStep step) noexcept {
    switch (step) {
        case ProbeStep::local_socks_connection: return "probe: local SOCKS connection";
        case ProbeStep::socks_method: return "probe: SOCKS method negotiation";
        case ProbeStep::socks_authentication: return "probe: SOCKS authentication";
        case ProbeStep::tcp_connect_reply: return "probe: WireGuard TCP connect reply";
        case ProbeStep::tls_handshake: return "probe: TLS handshake";
        case ProbeStep::https_response: return "probe: HTTPS response";
        case ProbeStep::udp_association: return "probe: SOCKS UDP association";
        case ProbeStep::udp_dns_response: return "probe: UDP DNS response";
    }
    // This covers a value outside the listed steps and returns the first step's label.
    return "probe: local SOCKS connection";
}

// Builds the username/password subnegotiation: version 1, user length, user, password length,
// password. A 4-byte user and a 6-byte password give 3 + 4 + 6 = 13 bytes, which is what reserve
// sizes.
std::optional<core::SecretBytes> socks_auth_request(std::string_view password) {
    if (password.size() > 255) return std::nullopt;
    core::SecretBytes request;
    request.reserve(3 + k_socks_user.size() + password.size());
    request.push_back(0x01);
    request.push_back(static_cast<std::uint8_t>(k_socks_user.size()));
    request.insert(request.end(), k_socks_user.begin(), k_socks_user.end());
    request.push_back(static_cast<std::uint8_t>(password.size()));
    request.insert(request.end(), password.begin(), password.end());
    return request;
}

// Only version 5, reply 0 and reserved 0 are accepted. Address type 1 gives 4 bytes, type 4 gives
// 16, and every other type, domain names included, gives nothing.
std::optional<std::size_t> socks_reply_address_length(std::span<const std::uint8_t, 4> head) noexcept {
    if (head[0] != 0x05 || head[1] != 0x00 || head[2] != 0x00) return std::nullopt;
    if (head[3] == 0x01) return 4;
    if (head[3] == 0x04) return 16;
    return std::nullopt;
}

// The family is read from the span size: 18 bytes means IPv6 and anything else is read as IPv4, so
// callers pass exactly 6 or 18 bytes. The port is big-endian: bytes 0x1F 0x90 give 8080.
SocksAddress socks_reply_address(std::span<const std::uint8_t> address_and_port) noexcept {
    SocksAddress bound;
    bound.ipv6 = address_and_port.size() == 16 + 2;
    const std::size_t length = bound.ipv6 ? 16 : 4;
    std::copy_n(address_and_port.begin(), length, bound.bytes.begin());
    bound.port = static_cast<std::uint16_t>((address_and_port[length] << 8) | address_and_port[length + 1]);
    return bound;
}

// The target must be loopback with a nonzero port: any 127.x.x.x for IPv4, or exactly ::1 for
// IPv6. This keeps the probe's datagram on the host.
std::optional<SocksAddress> udp_relay_target(const SocksAddress& bound) noexcept {
    SocksAddress target = bound;
    const std::size_t length = bound.ipv6 ? 16 : 4;
    const bool unspecified = std::all_of(bound.bytes.begin(), bound.bytes.begin() + static_cast<std::ptrdiff_t>(length),
                                         [](std::uint8_t b) { return b == 0; });
    if (unspecified) {
        target = SocksAddress{{127, 0, 0, 1}, false, bound.port};
    }
    const bool ipv6_loopback = target.ipv6 && std::all_of(target.bytes.begin(), target.bytes.begin() + 15,
                                                          [](std::uint8_t b) { return b == 0; }) &&
                               target.bytes[15] == 1;
    const bool loopback = target.ipv6 ? ipv6_loopback : target.bytes[0] == 127;
    if (!loopback || target.port == 0) return std::nullopt;
    return target;
}

// Writes a 12-byte header (id high byte first, recursion desired, one question), then the name as
// labels, then QTYPE and QCLASS. For "a.bc" the labels are 1 'a' 2 'b' 'c' 0. k_dns_query_bytes
// must cover 12 + encoded name + 4 for every write to stay in the array.
std::array<std::uint8_t, k_dns_query_bytes> build_dns_query(std::uint16_t id) noexcept {
    std::array<std::uint8_t, k_dns_query_bytes> query{};
    query[0] = static_cast<std::uint8_t>(id >> 8);
    query[1] = static_cast<std::uint8_t>(id & 0xFF);
    query[2] = 0x01;  // recursion desired
    query[5] = 0x01;  // one question
    std::size_t at = 12;
    std::string_view name = k_dns_test_name;
    while (!name.empty()) {
        // With no dot left, the rest is one label. Capping the removal at the size ends the loop
        // after the last label, with or without a trailing dot.
        const auto dot = std::min(name.find('.'), name.size());
        query[at++] = static_cast<std::uint8_t>(dot);
        for (std::size_t i = 0; i < dot; ++i) query[at++] = static_cast<std::uint8_t>(name[i]);
        name.remove_prefix(std::min(dot + 1, name.size()));
    }
    query[at++] = 0x00;
    // at points at QTYPE's high byte, so at + 1 and at + 3 are the low bytes of QTYPE and QCLASS;
    // the high bytes stay zero.
    query[at + 1] = 0x01;  // QTYPE A
    query[at + 3] = 0x01;  // QCLASS IN
    return query;
}

// A reply matches when its id equals the query's, it has exactly one question, and the bytes from
// 12 up to the query's length repeat the question. Answer records after that are not parsed.
bool dns_reply_matches(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query) noexcept {
    if (reply.size() < query.size() || query.size() < 12) return false;
    if (reply[0] != query[0] || reply[1] != query[1]) return false;
    // 0x80 in the third byte is the QR bit marking a response; the low nibble of the fourth byte
    // is the response code, which must be 0.
    if ((reply[2] & 0x80) == 0 || (reply[3] & 0x0F) != 0) return false;
    if (reply[4] != 0x00 || reply[5] != 0x01) return false;
    return std::equal(query.begin() + 12, query.end(), reply.begin() + 12);
}

// The SOCKS header must come back byte for byte before the rest is checked as a DNS reply.
bool relay_reply_matches(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> query) noexcept {
    return datagram.size() >= k_socks_udp_header.size() &&
           std::equal(k_socks_udp_header.begin(), k_socks_udp_header.end(), datagram.begin()) &&
           dns_reply_matches(datagram.subspan(k_socks_udp_header.size()), query);
}

// Checks the start of a status line such as "HTTP/1.1 404": the prefix, a space at index 8, and
// three digits.
bool is_http_status_head(std::span<const std::uint8_t, 12> head) noexcept {
    constexpr std::string_view version = "HTTP/1.";
    if (!std::equal(version.begin(), version.end(), head.begin())) return false;
    const auto digit = [](std::uint8_t b) { return b >= '0' && b <= '9'; };
    return head[8] == ' ' && digit(head[9]) && digit(head[10]) && digit(head[11]);
}

std::string trace_request() {
    // Connection: close asks the server to end the connection after one reply.
    return "GET /cdn-cgi/trace HTTP/1.1\r\nHost: " + std::string{k_trace_host} + "\r\nConnection: close\r\n\r\n";
}

// Every failure here is a network failure; run_tunnel_probes copies native_code, if it was set,
// into the engine diagnostic.
TunnelError probe_io_failure(const boost::system::error_code& error) {
    TunnelError failure = TunnelError::of(protocol::TunnelFailureKind::network);
    // Only an error of the operating system carries its number; end of stream, TLS and protocol
    // errors carry none.
    if (error && (error.category() == boost::system::system_category() ||
                  error.category() == boost::system::generic_category())) {
        failure.native_code = static_cast<std::uint32_t>(error.value());
    }
    return failure;
}

}  // namespace korvelant::helper
