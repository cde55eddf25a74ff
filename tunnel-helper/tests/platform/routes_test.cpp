/*
 * Tests how kernel route tables are read to choose the default outgoing interface and to tell
 * whether IPv6 has a default route. Tables are built as text by ipv4_route and ipv6_route, so no
 * live kernel table is needed. parse_default_route judges one IPv4 line, ipv4_default_interface
 * picks among the candidates, and has_ipv6_default_route scans the IPv6 table.
 * read_small_text_file bounds and checks what inspect_default_routes reads from the paths in
 * RouteTables. Interface names are checked by is_valid_route_interface, and
 * ensure_interface_absent refuses bad names before any lookup.
 */
#include "korvelant/helper/platform/routes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "korvelant/testing/fixtures.hpp"

namespace korvelant::helper {
namespace {

// /proc/net/route as the kernel writes it: a header, then tab-separated columns padded with spaces.
constexpr std::string_view k_ipv4_header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// The zero destination and mask, the defaults, are what make a line a default route; flags and
// metric stay text so the cases can test how they are parsed.
std::string ipv4_route(std::string_view iface, std::string_view flags, std::string_view metric,
                       std::string_view mask = "00000000", std::string_view destination = "00000000") {
    return std::string{iface} + "\t" + std::string{destination} + "\t0102A8C0\t" + std::string{flags} + "\t0\t0\t" +
           std::string{metric} + "\t" + std::string{mask} + "\t0\t0\t0\n";
}

// /proc/net/ipv6_route: destination, its prefix length, source, its prefix length, next hop, metric,
// references, use, flags, interface.
std::string ipv6_route(std::string_view iface, std::string_view flags, std::string_view destination_length = "00",
                       std::string_view source_length = "00") {
    // Destination and source are all zero, with a fixed next hop and metric; the two prefix
    // lengths default to 00, which a default route needs.
    return "00000000000000000000000000000000 " + std::string{destination_length} +
           " 00000000000000000000000000000000 " + std::string{source_length} +
           " fe800000000000000000000000000001 00000400 00000001 00000000 " + std::string{flags} + " " +
           std::string{iface} + "\n";
}

// What a fresh network namespace shows: only reject routes on the loopback interface.
constexpr std::string_view k_fresh_ipv6_table =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
    "ffffffff 00000001 00000000 00200200       lo\n"
    "00000000000000000000000000000001 80 00000000000000000000000000000000 00 00000000000000000000000000000000 "
    "00000000 00000002 00000000 80200001       lo\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
    "ffffffff 00000001 00000000 00200200       lo\n";

TEST(RouteInterfaceNames, AreShortVisibleAndNotOurOwn) {
    struct Case {
        std::string_view name;
        bool valid;
    };
    // Names of 1 to 15 bytes pass; a 16-byte name leaves no room for the terminating NUL in
    // IFNAMSIZ. Only "lo" and the tunnel's name themselves are refused. After UTF-8 decoding no
    // space or control character may appear: 0x85 inside ą passes, while U+0085, DEL and a stray
    // 0xFF fail.
    const Case cases[] = {
        {"eth0", true},
        {"wlp0s20f3", true},
        {"fifteen-bytes-1", true},
        {"sixteen-bytes-12", false},
        {"", false},
        {"lo", false},
        {"korvelant0", false},
        {"korvelant1", true},
        {"lo0", true},
        {"eth 0", false},
        {"eth\x7f", false},
        {"w\xc4\x85", true},   // U+0105, whose encoding holds the byte 0x85
        {"w\xc2\x85", false},  // U+0085 itself
        {"w\xc2\xa0", true},   // no-break space: neither a space nor a control character
        {"w\xff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_route_interface(c.name), c.valid);
    }
}

TEST(Ipv4DefaultRoutes, ReadOneLineAtATime) {
    struct Case {
        std::string_view name;
        std::string line;
        std::optional<std::uint32_t> metric;  // none: no candidate
    };
    // Flags are hex and the metric decimal, each with an optional plus, at most 32 bits, without
    // 0x, and with any number of leading zeros. The up flag must be set, destination and mask must
    // be zero, and the interface must be neither lo nor the tunnel. A line needs at least eight
    // fields, split on tabs, spaces, form feeds and carriage returns but not on vertical tabs.
    const Case cases[] = {
        {"a default route", ipv4_route("eth0", "0003", "100"), 100},
        {"flags and metric with a plus", ipv4_route("eth0", "+0003", "+7"), 7},
        {"upper-case flags", ipv4_route("eth0", "000B", "0"), 0},
        {"the largest metric", ipv4_route("eth0", "0001", "4294967295"), 4294967295U},
        {"a metric past 32 bits", ipv4_route("eth0", "0001", "4294967296"), std::nullopt},
        {"a sign alone", ipv4_route("eth0", "0001", "+"), std::nullopt},
        {"a negative metric", ipv4_route("eth0", "0001", "-1"), std::nullopt},
        {"flags past 32 bits", ipv4_route("eth0", "100000001", "1"), std::nullopt},
        {"many leading zeros", ipv4_route("eth0", "000000000001", "0001"), 1},
        {"flags written with 0x", ipv4_route("eth0", "0x3", "1"), std::nullopt},
        {"down", ipv4_route("eth0", "0000", "100"), std::nullopt},
        {"a mask", ipv4_route("eth0", "0003", "100", "00FFFFFF"), std::nullopt},
        {"another destination", ipv4_route("eth0", "0003", "100", "00000000", "0000A8C0"), std::nullopt},
        {"on lo", ipv4_route("lo", "0003", "100"), std::nullopt},
        {"on the tunnel", ipv4_route("korvelant0", "0003", "100"), std::nullopt},
        {"a carriage return before the end", "eth0\t00000000\t0\t0003\t0\t0\t5\t00000000\r", 5},
        {"seven fields", "eth0\t00000000\t0\t0003\t0\t0\t5", std::nullopt},
        {"a vertical tab is no separator", "eth0\v00000000\t0\t0003\t0\t0\t5\t00000000", std::nullopt},
        {"spaces and form feeds", "  eth0 00000000 0 0003\f0 0 5 00000000 0", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 3 is a line number carried through unchanged, so the candidate records which line it
        // came from.
        const auto candidate = parse_default_route(3, c.line);
        ASSERT_EQ(candidate.has_value(), c.metric.has_value());
        if (candidate) {
            EXPECT_EQ(candidate->metric, *c.metric);
            EXPECT_EQ(candidate->line, 3U);
            EXPECT_EQ(candidate->interface_name, "eth0");
        }
    }
}

TEST(Ipv4DefaultRoutes, TheLowestMetricWinsAndTheEarlierLineOnATie) {
    const std::string header{k_ipv4_header};
    struct Case {
        std::string_view name;
        std::string table;
        std::optional<std::string_view> chosen;
    };
    // The first line is always taken as the header: without a real one, wlan0's metric 0 is
    // skipped and eth0 wins. On a tie at 50 the earlier line, wlan0, wins. A last line without a
    // line feed is still read.
    const Case cases[] = {
        {"600, then 100", header + ipv4_route("wlan0", "0003", "600") + ipv4_route("eth0", "0003", "100"), "eth0"},
        {"100, then 600", header + ipv4_route("eth0", "0003", "100") + ipv4_route("wlan0", "0003", "600"), "eth0"},
        {"a tie", header + ipv4_route("wlan0", "0003", "50") + ipv4_route("eth0", "0003", "50"), "wlan0"},
        {"the header line is never a route", ipv4_route("wlan0", "0003", "0") + ipv4_route("eth0", "0003", "9"),
         "eth0"},
        {"a lower metric on lo", header + ipv4_route("lo", "0003", "0") + ipv4_route("eth0", "0003", "9"), "eth0"},
        {"only down and masked routes",
         header + ipv4_route("eth0", "0000", "1") + ipv4_route("eth1", "0003", "1", "000000FF"), std::nullopt},
        {"no final line feed", header + "eth0\t00000000\t0\t0003\t0\t0\t5\t00000000", "eth0"},
        {"only the header", header, std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ipv4_default_interface(c.table), c.chosen);
    }
}

TEST(Ipv6DefaultRoutes, NeedAnUpRouteThatIsNoRejectRoute) {
    struct Case {
        std::string_view name;
        std::string table;
        bool found;
    };
    // A route counts only when its flags are up without the 0x200 reject bit, both prefix lengths
    // are 00, it has all ten fields, and it is on neither lo nor the tunnel; the fresh table's
    // routes all lie on lo.
    const Case cases[] = {
        {"a fresh network namespace", std::string{k_fresh_ipv6_table}, false},
        {"a default route", ipv6_route("eth0", "00000003"), true},
        {"after reject routes", std::string{k_fresh_ipv6_table} + ipv6_route("eth0", "00450003"), true},
        {"flags with a plus", ipv6_route("eth0", "+00000001"), true},
        {"down", ipv6_route("eth0", "00000002"), false},
        {"up but a reject route", ipv6_route("eth0", "00000201"), false},
        {"flags past 32 bits", ipv6_route("eth0", "100000001"), false},
        {"a prefix length", ipv6_route("eth0", "00000003", "40"), false},
        {"a source prefix length", ipv6_route("eth0", "00000003", "00", "40"), false},
        {"on lo", ipv6_route("lo", "00000003"), false},
        {"on the tunnel", ipv6_route("korvelant0", "00000003"), false},
        {"nine fields", "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                        "00000000000000000000000000000000 00000400 00000001 00000000 00000003\n",
         false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(has_ipv6_default_route(c.table), c.found);
    }
}

TEST(RouteTablesFromFiles, ReadAtMostOneMebibyteOfUtf8) {
    const testing::TempDir dir;
    const std::string big(k_max_route_table_bytes + 10, 'a');
    testing::write_file(dir / "big", big, 0600);
    testing::write_file(dir / "binary", std::string_view{"eth0\xff"}, 0600);
    // The cut falls inside a two-byte character: what is left is not UTF-8.
    testing::write_file(dir / "cut", std::string(k_max_route_table_bytes - 1, 'a') + "\xc3\xa9", 0600);
    // A file over the cap is cut to exactly k_max_route_table_bytes rather than refused.
    EXPECT_EQ(read_small_text_file(dir / "big")->size(), k_max_route_table_bytes);
    EXPECT_EQ(read_small_text_file(dir / "binary"), std::nullopt);
    // cap − 1 letters plus two bytes make cap + 1 bytes; the cut keeps only the lead byte 0xC3, so
    // the text is not UTF-8 and is refused.
    EXPECT_EQ(read_small_text_file(dir / "cut"), std::nullopt);
    // A missing path and a directory both give nothing.
    EXPECT_EQ(read_small_text_file(dir / "missing"), std::nullopt);
    EXPECT_EQ(read_small_text_file(dir.path()), std::nullopt);

    testing::write_file(dir / "route", std::string{k_ipv4_header} + ipv4_route("eth0", "0003", "100"), 0600);
    testing::write_file(dir / "ipv6_route", ipv6_route("eth0", "00000003"), 0600);
    const auto both = inspect_default_routes(RouteTables{dir / "route", dir / "ipv6_route"});
    EXPECT_TRUE(both.ipv6_default_route);
    EXPECT_EQ(both.ipv4_default_interface, "eth0");
    // Tables that cannot be read count as having no routes, not as an error.
    const auto none = inspect_default_routes(RouteTables{dir / "missing", dir / "binary"});
    EXPECT_FALSE(none.ipv6_default_route);
    EXPECT_EQ(none.ipv4_default_interface, std::nullopt);
}

TEST(InterfaceCheck, RefusesBadNamesBeforeLookingUp) {
    const auto engine = protocol::TunnelError::of(protocol::TunnelFailureKind::engine);
    // Bad names get an engine error without any lookup: the empty name, 16 bytes, an embedded NUL
    // in a 4-byte view, and lo.
    EXPECT_EQ(ensure_interface_absent(""), std::unexpected(engine));
    EXPECT_EQ(ensure_interface_absent("sixteen-bytes-12"), std::unexpected(engine));
    EXPECT_EQ(ensure_interface_absent(std::string_view{"lo\0x", 4}), std::unexpected(engine));
    EXPECT_EQ(ensure_interface_absent("lo"), std::unexpected(engine));
    // A valid name with no such interface passes.
    EXPECT_TRUE(ensure_interface_absent("fifteen-bytes-1").has_value());
}

}  // namespace
}  // namespace korvelant::helper
