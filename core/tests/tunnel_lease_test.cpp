/*
 * Tests validate_tunnel_lease, which takes a lease from the service, the current time and the
 * device's own public key, and answers whether the lease may be used. It also tests is_public_ip
 * and how socket addresses are read and written. Each validation row starts from a lease that
 * passes every rule, changes fields through a lambda, and expects the numbered rule that the
 * change targets to decide the answer.
 */
#include "korvelant/core/tunnel/tunnel_lease.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace korvelant::core {
namespace {

using namespace std::chrono_literals;

// Each key is 44 base64 characters ending in one '=' of padding, so the first 43 characters are
// the same key without its padding.
constexpr std::string_view k_our_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
constexpr std::string_view k_server_key = "ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=";

// The seconds and nanoseconds passed here must name an instant inside the range.
UtcTime at(std::int64_t seconds, std::uint32_t nanoseconds = 0) { return *UtcTime::from_parts(seconds, nanoseconds); }

const UtcTime k_now = *UtcTime::from_civil(2031, 1, 1, 0, 0, 0);

// The baseline lease is issued exactly at k_now for 300 s, echoes our key, and has addresses that
// share one host part, so every rule accepts it. Worked example of the host part: the IPv4 octets
// 3 and 7 give 3*256+7 = 775, which is 0x307, the last group of the IPv6 address.
TunnelLeaseResponse valid_lease() {
    TunnelLeaseResponse lease;
    lease.device_id = *Uuid::parse("6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a91");
    lease.public_key = std::string{k_our_key};
    lease.ipv4 = *parse_ipv4("10.204.3.7");
    lease.ipv6 = *parse_ipv6("fd42:6b76:6c6e::307");
    lease.server_endpoint = *parse_socket_address("185.1.2.3:51820");
    lease.server_public_key = std::string{k_server_key};
    lease.issued_at = k_now;
    lease.expires_at = *k_now.plus_seconds(300);
    return lease;
}

// Both addresses are set together because rule 5 ties the IPv6 host part to the IPv4 one. A row
// aimed at rule 4 must keep the pair matching so that rule 5 does not decide instead.
void set_addresses(TunnelLeaseResponse& lease, std::string_view ipv4, std::string_view ipv6) {
    lease.ipv4 = *parse_ipv4(ipv4);
    lease.ipv6 = *parse_ipv6(ipv6);
}

TEST(TunnelLeaseValidation, AppliesEachRuleInOrder) {
    const std::int64_t now = k_now.unix_seconds();
    struct Case {
        std::string_view name;
        std::function<void(TunnelLeaseResponse&, std::string& our_key)> change;
        bool accepted;
    };
    // Rule 1 compares the echoed key with ours as text, so changing only the lease's key fails
    // there. The rows for rules 2 and 3 change both keys through `ours`, which lets them pass rule
    // 1 and reach the decoding checks.
    const Case cases[] = {
        {"the lease as issued", [](auto&, auto&) {}, true},
        // 1: text equality, before any decoding.
        {"another echoed key", [](auto& l, auto&) { l.public_key = std::string{k_server_key}; }, false},
        {"our key echoed without its padding",
         [](auto& l, auto&) { l.public_key = std::string{k_our_key.substr(0, 43)}; }, false},
        // 2 and 3: the one canonical spelling of 32 bytes that are not all zero.
        {"both keys without padding",
         [](auto& l, auto& ours) { ours = l.public_key = std::string{k_our_key.substr(0, 43)}; }, false},
        {"non-zero unused bits in our key",
         [](auto& l, auto& ours) { ours = l.public_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyB="; }, false},
        {"our key all zero",
         [](auto& l, auto& ours) { ours = l.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; }, false},
        {"server key all zero",
         [](auto& l, auto&) { l.server_public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; }, false},
        {"server key of 31 bytes",
         [](auto& l, auto&) { l.server_public_key = "ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw=="; }, false},
        {"server key with white space",
         [](auto& l, auto&) { l.server_public_key = " ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A="; }, false},
        // 4: 10.204.0.0/16, host part 2..65534.
        {"host part 1", [](auto& l, auto&) { set_addresses(l, "10.204.0.1", "fd42:6b76:6c6e::1"); }, false},
        {"host part 2", [](auto& l, auto&) { set_addresses(l, "10.204.0.2", "fd42:6b76:6c6e::2"); }, true},
        {"host part 65534",
         [](auto& l, auto&) { set_addresses(l, "10.204.255.254", "fd42:6b76:6c6e::fffe"); }, true},
        {"host part 65535",
         [](auto& l, auto&) { set_addresses(l, "10.204.255.255", "fd42:6b76:6c6e::ffff"); }, false},
        {"outside the prefix", [](auto& l, auto&) { set_addresses(l, "10.205.0.2", "fd42:6b76:6c6e::2"); }, false},
        // 5: the prefix, zeros, then the host part.
        {"another subnet", [](auto& l, auto&) { set_addresses(l, "10.204.0.2", "fd42:6b76:6c6e:1::2"); }, false},
        {"a non-zero seventh group",
         [](auto& l, auto&) { set_addresses(l, "10.204.0.2", "fd42:6b76:6c6e::1:2"); }, false},
        {"another host part", [](auto& l, auto&) { set_addresses(l, "10.204.0.2", "fd42:6b76:6c6e::3"); }, false},
        // 6: narrower than is_public_ip.
        {"endpoint 0.0.0.0",
         [](auto& l, auto&) { l.server_endpoint = *parse_socket_address("0.0.0.0:51820"); }, false},
        {"endpoint port 0", [](auto& l, auto&) { l.server_endpoint = *parse_socket_address("1.2.3.4:0"); }, false},
        {"endpoint multicast",
         [](auto& l, auto&) { l.server_endpoint = *parse_socket_address("239.1.1.1:51820"); }, false},
        {"endpoint ::", [](auto& l, auto&) { l.server_endpoint = *parse_socket_address("[::]:51820"); }, false},
        {"endpoint ff02::1",
         [](auto& l, auto&) { l.server_endpoint = *parse_socket_address("[ff02::1]:51820"); }, false},
        {"endpoint 240.0.0.1, left to is_public_ip",
         [](auto& l, auto&) { l.server_endpoint = *parse_socket_address("240.0.0.1:51820"); }, true},
        {"endpoint private, left to is_public_ip",
         [](auto& l, auto&) { l.server_endpoint = *parse_socket_address("10.1.2.3:51820"); }, true},
        // 7: issued at most 60 s ahead.
        {"issued 60 s ahead",
         [=](auto& l, auto&) { l.issued_at = at(now + 60); l.expires_at = at(now + 120); }, true},
        {"issued 60 s and 1 ns ahead",
         [=](auto& l, auto&) { l.issued_at = at(now + 60, 1); l.expires_at = at(now + 120); }, false},
        // 8 to 10.
        {"expiring now", [=](auto& l, auto&) { l.issued_at = at(now - 10); l.expires_at = k_now; }, false},
        {"expiring as issued",
         [=](auto& l, auto&) { l.issued_at = at(now + 30); l.expires_at = at(now + 30); }, false},
        {"a lifetime of 600 s",
         [=](auto& l, auto&) { l.issued_at = at(now - 1); l.expires_at = at(now + 599); }, true},
        {"a lifetime of 600 s and 1 ns",
         [=](auto& l, auto&) { l.issued_at = at(now - 1); l.expires_at = at(now + 599, 1); }, false},
    };
    // Each row works on a fresh copy of the baseline lease and key, so no change carries over into
    // the next row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelLeaseResponse lease = valid_lease();
        std::string ours{k_our_key};
        c.change(lease, ours);
        // The time rows give these bounds: issued_at may be at most 60 s after now. expires_at
        // must be strictly after now and not equal to issued_at. The lifetime may be at most 600
        // s, so a lease issued at now - 1 and expiring at now + 599 is exactly 600 s and passes,
        // while one nanosecond more is refused.
        EXPECT_EQ(validate_tunnel_lease(lease, k_now, ours), c.accepted);
    }
}

TEST(TunnelLeaseValidation, AnswersFalseWhereTheLimitsLeaveTheTimeRange) {
    const UtcTime last = at(UtcTime::k_max_seconds, 999'999'999);
    TunnelLeaseResponse lease = valid_lease();
    // now + 60 s cannot be formed.
    lease.issued_at = at(UtcTime::k_max_seconds - 100);
    lease.expires_at = last;
    EXPECT_FALSE(validate_tunnel_lease(lease, at(UtcTime::k_max_seconds - 10), k_our_key));
    // issued_at + 600 s cannot be formed.
    lease.issued_at = at(UtcTime::k_max_seconds - 300);
    EXPECT_FALSE(validate_tunnel_lease(lease, at(UtcTime::k_max_seconds - 310), k_our_key));
}

TEST(PublicAddresses, FollowTheRefusedRanges) {
    struct Case {
        std::string_view address;
        bool is_public;
    };
    constexpr Case cases[] = {
        {"1.1.1.1", true},          {"0.1.2.3", false},          {"10.1.2.3", false},
        {"100.63.255.255", true},   {"100.64.0.0", false},       {"100.127.255.255", false},
        {"100.128.0.0", true},      {"127.0.0.1", false},        {"169.254.1.1", false},
        {"172.15.0.1", true},       {"172.16.0.1", false},       {"172.31.255.255", false},
        {"172.32.0.1", true},       {"192.0.2.1", false},        {"192.0.3.1", false},
        {"192.1.0.1", true},        {"192.88.99.1", false},      {"192.88.98.1", true},
        {"192.168.1.1", false},     {"198.18.0.1", false},       {"198.19.255.255", false},
        {"198.20.0.1", true},       {"198.51.100.1", false},     {"203.0.113.1", false},
        {"223.255.255.255", true},  {"224.0.0.1", false},        {"240.0.0.1", false},
        {"255.255.255.255", false}, {"2606:4700::1111", true},   {"2001:200::1", true},
        {"2001:1ff::1", false},     {"2001:db8::1", false},      {"2002::1", false},
        {"3fff:ffff::1", false},    {"3ffe::1", true},           {"::ffff:8.8.8.8", false},
        {"::8.8.8.8", false},       {"::1", false},              {"::", false},
        {"fc00::1", false},         {"fe80::1", false},          {"ff02::1", false},
        {"4000::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // At least one family must accept each text; when the IPv4 parse succeeds, its result is
        // the one checked.
        const auto v4 = parse_ipv4(c.address);
        const auto v6 = parse_ipv6(c.address);
        ASSERT_TRUE(v4 || v6);
        EXPECT_EQ(is_public_ip(v4 ? IpAddress{*v4} : IpAddress{*v6}), c.is_public);
    }
}

TEST(SocketAddresses, ReadOnlyTheTwoFormsAndWriteThemCanonically) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> written;  // none: refused
    };
    // Only "a.b.c.d:port" and "[ipv6]:port" are read. The port may have leading zeros but must be
    // an unsigned value in 0..65535. An IPv4 octet may not start with a zero. Zone ids, host names
    // and bracketed IPv4 are refused. The two rows built with an explicit length keep an embedded
    // NUL, which must cause the text to be refused.
    constexpr Case cases[] = {
        {"185.1.2.3:51820", "185.1.2.3:51820"},
        {"[2606:4700:0:0::1]:443", "[2606:4700::1]:443"},
        {"[FD42:6B76:6C6E::307]:1", "[fd42:6b76:6c6e::307]:1"},
        {"1.2.3.4:0", "1.2.3.4:0"},
        {"1.2.3.4:00080", "1.2.3.4:80"},
        {"1.2.3.4:65535", "1.2.3.4:65535"},
        {"1.2.3.4:65536", std::nullopt},
        {"1.2.3.4:123456", std::nullopt},
        {"1.2.3.4:+80", std::nullopt},
        {"1.2.3.4:", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3.010:80", std::nullopt},
        {"1.2.3:80", std::nullopt},
        {"1.2.3.4:80x", std::nullopt},
        {"1.2.3.4:80 ", std::nullopt},
        {"[fe80::1%eth0]:1", std::nullopt},
        {"::1:80", std::nullopt},
        {"[::1]80", std::nullopt},
        {"[1.2.3.4]:80", std::nullopt},
        {"host.example:80", std::nullopt},
        {std::string_view{"1.2.3.4\0:80", 11}, std::nullopt},
        {std::string_view{"[::1\0x]:80", 10}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = parse_socket_address(c.text);
        // ASSERT ends the test at the first row whose acceptance is wrong, before *c.written could
        // be read on a row that has none.
        ASSERT_EQ(address.has_value(), c.written.has_value());
        if (address) {
            EXPECT_EQ(to_string(*address), *c.written);
        }
    }
    // IPv4-mapped addresses are written with a dotted tail. Of two equally long runs of zero
    // groups, the first is compressed. A single zero group is written as 0, not as ::.
    EXPECT_EQ(to_string(*parse_ipv6("::ffff:8.8.8.8")), "::ffff:8.8.8.8");
    EXPECT_EQ(to_string(*parse_ipv6("2001:db8:0:0:1:0:0:1")), "2001:db8::1:0:0:1");
    EXPECT_EQ(to_string(*parse_ipv6("2001:db8:0:1:1:1:1:1")), "2001:db8:0:1:1:1:1:1");
}

}  // namespace
}  // namespace korvelant::core
