/*
 * Checks the byte-level helpers the probes use to speak to a SOCKS5 proxy, its UDP relay, a DNS
 * server and an HTTP endpoint, and how an I/O error becomes a probe failure. Each test builds
 * inputs by hand, mostly as tables of cases, and compares the helper's result with expected bytes
 * or values. Hex strings make byte mismatches readable in failure output. The helpers under test
 * are plain functions, so no test needs a socket or an order of calls.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "korvelant/core/encoding.hpp"
#include "korvelant/helper/probe/probes.hpp"

namespace korvelant::helper {
namespace {

// Lowercase hex lets whole byte sequences be compared as strings, so a failing EXPECT_EQ prints
// both sides readably.
std::string hex(std::span<const std::uint8_t> bytes) { return core::hex_lower(bytes); }

TEST(ProbeWire, AuthenticationRequestCarriesUserAndPassword) {
    const auto request = socks_auth_request("pw");
    ASSERT_TRUE(request);
    // The expected layout is version byte 1, the length 5 of the fixed user "probe" and its bytes,
    // then the password's length byte and its bytes.
    EXPECT_EQ(hex(*request), "0105" + hex(core::as_bytes("probe")) + "02" + hex(core::as_bytes("pw")));
    // The password length must fit one byte: 255 still builds a request, while 256 yields an empty
    // result rather than a truncated field.
    EXPECT_TRUE(socks_auth_request(std::string(255, 'x')));
    EXPECT_FALSE(socks_auth_request(std::string(256, 'x')));
}

TEST(ProbeWire, ReplyHeadAnnouncesOnlyIpAddresses) {
    struct Case {
        std::array<std::uint8_t, 4> head;
        std::optional<std::size_t> length;
    };
    // Each head is version, reply code, reserved byte, address type. Only version 5, code 0,
    // reserved 0 with type 1 (IPv4, 4 bytes) or type 4 (IPv6, 16 bytes) give a length; a domain
    // name, a nonzero reply, a nonzero reserved byte, version 4 and type 2 all give nullopt.
    const Case cases[] = {
        {{5, 0, 0, 1}, 4},  {{5, 0, 0, 4}, 16}, {{5, 0, 0, 3}, std::nullopt}, {{5, 5, 0, 1}, std::nullopt},
        {{5, 0, 1, 1}, std::nullopt}, {{4, 0, 0, 1}, std::nullopt}, {{5, 0, 0, 2}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.head));
        EXPECT_EQ(socks_reply_address_length(c.head), c.length);
    }
}

TEST(ProbeWire, ReplyAddressIsReadInNetworkOrder) {
    // The port follows the address as two big-endian bytes, so 0x12, 0x34 must read as 0x1234, not
    // 0x3412.
    const std::array<std::uint8_t, 6> v4{127, 0, 0, 1, 0x12, 0x34};
    EXPECT_EQ(socks_reply_address(v4), (SocksAddress{{127, 0, 0, 1}, false, 0x1234}));
    // An 18-byte buffer is read as 16 IPv6 bytes plus the port; byte 15 set to 1 gives ::1, and
    // 0xFF, 0x01 read as port 0xFF01.
    std::array<std::uint8_t, 18> v6{};
    v6[15] = 1;
    v6[16] = 0xFF;
    v6[17] = 0x01;
    SocksAddress loopback{{}, true, 0xFF01};
    loopback.bytes[15] = 1;
    EXPECT_EQ(socks_reply_address(v6), loopback);
}

TEST(ProbeWire, RelayMustBeLoopbackWithAPort) {
    const SocksAddress local{{127, 0, 0, 1}, false, 5000};
    SocksAddress v6_loopback{{}, true, 7};
    v6_loopback.bytes[15] = 1;
    SocksAddress v6_any{{}, true, 7};
    SocksAddress v6_mapped{{}, true, 7};
    v6_mapped.bytes[10] = v6_mapped.bytes[11] = 0xFF;
    v6_mapped.bytes[12] = 127;
    v6_mapped.bytes[15] = 1;
    struct Case {
        std::string_view name;
        SocksAddress bound;
        std::optional<SocksAddress> target;
    };
    const Case cases[] = {
        {"unspecified", {{0, 0, 0, 0}, false, 5000}, local},
        {"loopback", local, local},
        {"other loopback", {{127, 9, 9, 9}, false, 1}, SocksAddress{{127, 9, 9, 9}, false, 1}},
        {"foreign", {{10, 0, 0, 1}, false, 5000}, std::nullopt},
        {"port 0", {{127, 0, 0, 1}, false, 0}, std::nullopt},
        {"unspecified port 0", {{0, 0, 0, 0}, false, 0}, std::nullopt},
        {"ipv6 loopback", v6_loopback, v6_loopback},
        {"ipv6 unspecified", v6_any, SocksAddress{{127, 0, 0, 1}, false, 7}},
        {"ipv4 in ipv6", v6_mapped, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(udp_relay_target(c.bound), c.target);
    }
}

TEST(ProbeWire, DnsQueryAndReplies) {
    const auto query = build_dns_query(0xBEEF);
    // The expected bytes are the given id, flags 0x0100 with recursion desired, one question and
    // zero other records, then the encoded name ending in a zero byte, type 1 and class 1.
    EXPECT_EQ(hex(query), "beef01000001000000000000076578616d706c6503636f6d0000010001");
    std::vector<std::uint8_t> good(query.begin(), query.end());
    // Setting the top bit of byte 2 sets the QR flag, turning the query into an otherwise
    // identical response, the baseline reply that matches.
    good[2] |= 0x80;
    // One answer whose name is a compression pointer to offset 12, type 1, class 1, TTL 60 and a
    // 4-byte address; byte 7 is the low byte of the answer count.
    const std::vector<std::uint8_t> answer{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 93, 184, 216, 34};
    auto with_answer = good;
    with_answer.insert(with_answer.end(), answer.begin(), answer.end());
    with_answer[7] = 1;
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        auto reply = good;
        reply[at] = value;
        return reply;
    };
    struct Case {
        std::string_view name;
        std::vector<std::uint8_t> reply;
        bool matches;
    };
    // Byte 3 carries rcode 3 in its low nibble, byte 1 alters the id, byte 2 without 0x80 is no
    // response, byte 20 lies inside the question name, byte 5 is the low byte of the question
    // count, and dropping the last byte truncates the question.
    const Case cases[] = {
        {"no answers", good, true},
        {"one answer", with_answer, true},
        {"rcode 3", changed(3, 0x83), false},
        {"other id", changed(1, 0xEE), false},
        {"qr clear", changed(2, 0x01), false},
        {"other question", changed(20, 'x'), false},
        {"two questions", changed(5, 2), false},
        {"cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dns_reply_matches(c.reply, query), c.matches);
        // The same reply as the relay hands it back, and under a header for another address.
        std::vector<std::uint8_t> datagram(k_socks_udp_header.begin(), k_socks_udp_header.end());
        datagram.insert(datagram.end(), c.reply.begin(), c.reply.end());
        EXPECT_EQ(relay_reply_matches(datagram, query), c.matches);
        datagram[7] = 2;
        EXPECT_FALSE(relay_reply_matches(datagram, query));
    }
    // A datagram holding only the first nine header bytes and no payload is refused.
    EXPECT_FALSE(relay_reply_matches(std::span{k_socks_udp_header.data(), 9}, query));
}

TEST(ProbeWire, HttpHeadAndRequest) {
    struct Case {
        std::string_view head;
        bool ok;
    };
    // Twelve bytes are checked: "HTTP/1.", any one character, a space and three digits. "HTTP/1.x
    // 999" passes, so neither the minor version nor the code's range is checked, while "HTTP/2", a
    // missing space, a non-digit and lowercase fail.
    const Case cases[] = {
        {"HTTP/1.1 200", true}, {"HTTP/1.1 404", true}, {"HTTP/1.0 200", true}, {"HTTP/1.x 999", true},
        {"HTTP/2 200 O", false}, {"HTTP/1.1x200", false}, {"HTTP/1.1 20x", false}, {"http/1.1 200", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const auto bytes = core::as_bytes(c.head);
        EXPECT_EQ(is_http_status_head(std::span<const std::uint8_t, 12>{bytes.data(), 12}), c.ok);
    }
    EXPECT_EQ(trace_request(), "GET /cdn-cgi/trace HTTP/1.1\r\nHost: one.one.one.one\r\nConnection: close\r\n\r\n");
}

TEST(ProbeWire, OnlySystemErrorsCarryTheirNumber) {
    // A system-category error such as connection_refused keeps its native number; asio's eof, from
    // the misc category, carries none, yet still maps to a network failure with no stage.
    EXPECT_EQ(probe_io_failure(boost::asio::error::connection_refused).native_code, 111U);
    EXPECT_EQ(probe_io_failure(boost::asio::error::eof).native_code, std::nullopt);
    EXPECT_EQ(probe_io_failure(boost::asio::error::eof).kind, protocol::TunnelFailureKind::network);
    EXPECT_EQ(probe_io_failure(boost::asio::error::eof).stage, std::nullopt);
}

}  // namespace
}  // namespace korvelant::helper
