/*
 * Checks a tunnel lease returned by a server before it is used, and decides whether an address is
 * public. validate_tunnel_lease runs a fixed chain of checks and stops at the first failure: our
 * key is echoed back, both keys are in canonical text, the IPv4 and IPv6 tunnel addresses agree,
 * the server endpoint is usable, and the issue and expiry times are bounded against now.
 * is_public_ip refuses listed IPv4 blocks, and accepts IPv6 only inside global unicast minus
 * listed ranges.
 */
#include "korvelant/core/tunnel/tunnel_lease.hpp"

#include <algorithm>

#include "korvelant/core/encoding.hpp"

namespace korvelant::core {

namespace {

constexpr std::size_t k_key_bytes = 32;
constexpr std::size_t k_key_text_length = 44;
constexpr std::array<std::uint8_t, 6> k_tunnel_ipv6_prefix{0xfd, 0x42, 0x6b, 0x76, 0x6c, 0x6e};

// The host part of a tunnel IPv4 address: the last two octets as one number.
unsigned host_part(const Ipv4Address& address) { return 256U * address.octets[2] + address.octets[3]; }

bool is_tunnel_ipv4(const Ipv4Address& address) {
    const unsigned host = host_part(address);
    return address.octets[0] == 10 && address.octets[1] == 204 && host >= 2 && host <= 65534;
}

bool is_tunnel_ipv6(const Ipv6Address& address, const Ipv4Address& ipv4) {
    Ipv6Address expected;
    std::copy(k_tunnel_ipv6_prefix.begin(), k_tunnel_ipv6_prefix.end(), expected.bytes.begin());
    expected.bytes[14] = ipv4.octets[2];
    expected.bytes[15] = ipv4.octets[3];
    return address == expected;
}

// Narrower than is_public_ip on purpose: the callers check that afterwards.
bool is_usable_endpoint(const SocketAddress& endpoint) {
    // Refuses port 0, the unspecified addresses, IPv4 224..239 in the first octet, and IPv6
    // addresses whose first byte is 0xff.
    if (endpoint.port == 0) return false;
    if (const auto* v4 = std::get_if<Ipv4Address>(&endpoint.address)) {
        return *v4 != Ipv4Address{} && !(v4->octets[0] >= 224 && v4->octets[0] <= 239);
    }
    const auto& v6 = std::get<Ipv6Address>(endpoint.address);
    return v6 != Ipv6Address{} && v6.bytes[0] != 0xff;
}

bool is_within(const Ipv4Address& address, std::uint32_t network, unsigned prefix_length) {
    const std::uint32_t value = (std::uint32_t{address.octets[0]} << 24) | (std::uint32_t{address.octets[1]} << 16) |
                                (std::uint32_t{address.octets[2]} << 8) | address.octets[3];
    // A shift by 32 is undefined for a 32-bit value, so prefix 0 is handled apart. Prefix 12 gives
    // ~0 << 20 = 0xFFF00000.
    const std::uint32_t mask = prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_length);
    // Exact equality, so each listed network must already have its host bits clear.
    return (value & mask) == network;
}

bool is_public_ipv4(const Ipv4Address& address) {
    struct Range {
        std::uint32_t network;
        unsigned prefix_length;
    };
    static constexpr Range k_refused[] = {
        {0x00000000, 8},   // the current network
        {0x0A000000, 8},   // private
        {0x64400000, 10},  // shared address space
        {0x7F000000, 8},   // loopback
        {0xA9FE0000, 16},  // link-local
        {0xAC100000, 12},  // private
        {0xC0000000, 16},  // all of 192.0/16, wider than its two special /24 blocks
        {0xC0586300, 24},  // 6to4 relay anycast
        {0xC0A80000, 16},  // private
        {0xC6120000, 15},  // benchmarking
        {0xC6336400, 24},  // documentation
        {0xCB007100, 24},  // documentation
        {0xE0000000, 3},   // multicast, reserved and broadcast
    };
    // An address counts as public only if it lies in none of the refused blocks.
    return std::none_of(std::begin(k_refused), std::end(k_refused),
                        [&](const Range& r) { return is_within(address, r.network, r.prefix_length); });
}

bool is_public_ipv6(const Ipv6Address& address) {
    const auto& b = address.bytes;
    if ((b[0] & 0xE0) != 0x20) return false;                             // outside global unicast 2000::/3
    if (b[0] == 0x20 && b[1] == 0x02) return false;                      // 6to4
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return false;       // IETF protocol assignments, /23
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
    if (b[0] == 0x3f && b[1] == 0xff) return false;                      // all of 3fff::/16
    return true;
}

}  // namespace

// 44 base64 characters carry 32 bytes. Re-encoding the bytes and comparing refuses any text that
// decodes to the same bytes but is spelled differently, so each key has exactly one accepted text.
bool is_canonical_wireguard_key(std::string_view text) {
    if (text.size() != k_key_text_length) return false;
    const auto bytes = base64_decode(text);
    if (!bytes || bytes->size() != k_key_bytes) return false;
    if (std::all_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b == 0; })) return false;
    return base64_encode_secret(*bytes).view() == text;
}

bool is_public_ip(const IpAddress& address) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return is_public_ipv4(*v4);
    return is_public_ipv6(std::get<Ipv6Address>(address));
}

bool validate_tunnel_lease(const TunnelLeaseResponse& lease, const UtcTime& now, std::string_view our_public_key) {
    // A plain text comparison comes first; the canonical check that follows makes sure the
    // matching text is also well formed.
    if (lease.public_key != our_public_key) return false;
    if (!is_canonical_wireguard_key(lease.public_key)) return false;
    if (!is_canonical_wireguard_key(lease.server_public_key)) return false;
    if (!is_tunnel_ipv4(lease.ipv4)) return false;
    if (!is_tunnel_ipv6(lease.ipv6, lease.ipv4)) return false;
    if (!is_usable_endpoint(lease.server_endpoint)) return false;
    // The issue time may lead now by at most k_max_issue_ahead_seconds. If adding that overflows,
    // the lease is refused rather than accepted.
    const auto latest_issue = now.plus_seconds(k_max_issue_ahead_seconds);
    if (!latest_issue || lease.issued_at > *latest_issue) return false;
    if (lease.expires_at <= now) return false;
    if (lease.expires_at <= lease.issued_at) return false;
    // The expiry must come after now and after the issue time, and no later than
    // k_max_lease_lifetime_seconds after the issue time.
    const auto latest_expiry = lease.issued_at.plus_seconds(k_max_lease_lifetime_seconds);
    return latest_expiry && lease.expires_at <= *latest_expiry;
}

}  // namespace korvelant::core
