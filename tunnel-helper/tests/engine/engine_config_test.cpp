/*
 * Tests that build_engine_config turns a tunnel lease, a 32-byte private key, the interface name,
 * the probe port and the probe password into the engine's configuration, and that
 * serialize_engine_config writes it as compact JSON with keys sorted at every level. The helper
 * written() runs the path most tests share: build the config at the lease's issue time, apply a
 * route inspection if one is given, then serialize. Results are checked against a golden file, by
 * parsing the text back with nlohmann, and by asking wireguard-tools for the public key. A lease
 * that fails its checks must be refused with an entitlement error.
 */
#include "korvelant/helper/engine/engine_config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <numeric>
#include <string>

#include "korvelant/core/crypto.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/helper/platform/routes.hpp"
#include "korvelant/helper/tunnel_interface.hpp"
#include "korvelant/testing/fixtures.hpp"
#include "korvelant/testing/tunnel_lease.hpp"

namespace korvelant::helper {
namespace {

// The probe user's password. It goes into the inbound's users list and is also the third
// key-material value, and the tests compare it only as text.
constexpr std::string_view k_password = "c2LvfvD8ETNcz0IiKGDku4R1e0HuMHU3";
constexpr std::uint16_t k_probe_port = 41234;

// A fixed key for the exact-text tests. iota fills the 32 bytes 0xE0, 0xE1 and so on up to 0xFF,
// which are the bytes the hex line in the key-material test spells out.
std::array<std::uint8_t, 32> fixed_key() {
    std::array<std::uint8_t, 32> key{};
    std::iota(key.begin(), key.end(), std::uint8_t{0xE0});
    return key;
}

// The default peer is a public IPv4 address and port. Tests pass other endpoints to cover an IPv6
// peer and a private address that must be refused.
core::TunnelLeaseResponse lease(std::string_view endpoint = "185.1.2.3:51820") {
    return testing::sample_tunnel_lease(endpoint);
}

// The config is built at l.issued_at, so the lease is inside its validity window. If either step
// fails, the failure is recorded as a non-fatal expectation and an empty string comes back, so the
// caller fails on its own comparison instead of dereferencing an empty result.
std::string written(const core::TunnelLeaseResponse& l, std::span<const std::uint8_t, 32> key,
                    const std::optional<RouteInspection>& routes = std::nullopt) {
    auto config = build_engine_config(l, l.issued_at, key, k_interface_name, k_probe_port, k_password);
    EXPECT_TRUE(config.has_value());
    if (!config) return {};
    // The route inspection is applied between building and serializing, so it changes only what
    // the serialized text says about routes and addresses.
    if (routes) apply_route_inspection(*config, *routes);
    const auto text = serialize_engine_config(*config);
    EXPECT_TRUE(text.has_value());
    return text ? std::string{text->view()} : std::string{};
}

TEST(EngineConfig, IsWrittenExactlyAsTheEngineReadsIt) {
    // The golden path comes from a macro. The empty check matters: if the golden file could not be
    // read and written() also failed, both sides would be empty strings and the comparison would
    // pass.
    const std::string golden = testing::read_file(KORVELANT_ENGINE_CONFIG_GOLDEN);
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(written(lease(), fixed_key()), golden);
}

// Each case pairs an inspection {IPv6 available, default interface} with the tunnel addresses and
// the start of the route section it must produce. The IPv6 tunnel address appears only when the
// first field is true. A named default interface turns auto_detect_interface off. An IPv6 peer
// endpoint adds no IPv6 tunnel address.
TEST(EngineConfig, EveryRouteVariantIsCompactAndSortedAtEveryLevel) {
    struct Case {
        std::string_view name;
        std::string_view endpoint;
        RouteInspection routes;
        std::string_view tunnel_addresses;
        std::string_view route_start;
    };
    const Case cases[] = {
        {"IPv6 and an IPv4 default route", "185.1.2.3:51820", {true, "eth0"},
         R"(["198.18.255.1/30","fdfe:6b76:6c6e::1/126"])",
         R"("route":{"auto_detect_interface":false,"default_interface":"eth0","final")"},
        {"IPv6 only", "185.1.2.3:51820", {true, std::nullopt}, R"(["198.18.255.1/30","fdfe:6b76:6c6e::1/126"])",
         R"("route":{"auto_detect_interface":true,"final")"},
        {"IPv4 only", "185.1.2.3:51820", {false, "wlp0s20f3"}, R"(["198.18.255.1/30"])",
         R"("route":{"auto_detect_interface":false,"default_interface":"wlp0s20f3","final")"},
        {"neither", "185.1.2.3:51820", {false, std::nullopt}, R"(["198.18.255.1/30"])",
         R"("route":{"auto_detect_interface":true,"final")"},
        {"an IPv6 endpoint", "[2606:4700:0::1]:443", {false, std::nullopt}, R"(["198.18.255.1/30"])",
         R"("route":{"auto_detect_interface":true,"final")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = written(lease(c.endpoint), fixed_key(), c.routes);
        // nlohmann keeps members sorted by name and writes compactly: the same text only when ours is.
        EXPECT_EQ(nlohmann::json::parse(text).dump(), text);
        // The address list must be followed directly by "auto_route":true. With sorted keys
        // nothing else can sit between those two members.
        EXPECT_NE(text.find(R"({"address":)" + std::string{c.tunnel_addresses} + R"(,"auto_route":true)"),
                  std::string::npos);
        EXPECT_NE(text.find(c.route_start), std::string::npos);
        // The text ends without a line feed, as nlohmann's dump() does. That is why the round-trip
        // equality above and the golden comparison can hold byte for byte.
        EXPECT_FALSE(text.ends_with('\n'));
    }
    // The endpoint "[2606:4700:0::1]:443" is written with its brackets removed and the address in
    // shortest form, 2606:4700::1, and the port as a JSON number rather than a string.
    const auto peer =
        nlohmann::json::parse(written(lease("[2606:4700:0::1]:443"), fixed_key()))["endpoints"][0]["peers"][0];
    EXPECT_EQ(peer["address"], "2606:4700::1");
    EXPECT_EQ(peer["port"], 443);
}

// The engine reads `peers` and `users` as lists only, and takes the first rule that matches: the
// host's port-53 traffic must be let out before the Discord rule, the probes' before both.
TEST(EngineConfig, ListsThePeerAndTheUserAndOrdersTheRules) {
    // The second inbound carries the probe's users. The route has three rules in the order the
    // engine must try them: probe traffic to wireguard, application traffic on port 53 direct,
    // then application traffic matched by process path to wireguard.
    const auto config = nlohmann::json::parse(written(lease(), fixed_key(), RouteInspection{true, "eth0"}));
    const auto& peers = config["endpoints"][0]["peers"];
    ASSERT_TRUE(peers.is_array());
    ASSERT_EQ(peers.size(), 1U);
    EXPECT_EQ(peers[0]["address"], "185.1.2.3");
    EXPECT_EQ(peers[0]["port"], 51820);
    const auto& users = config["inbounds"][1]["users"];
    ASSERT_TRUE(users.is_array());
    ASSERT_EQ(users.size(), 1U);
    EXPECT_EQ(users[0], (nlohmann::json{{"password", k_password}, {"username", "probe"}}));

    const auto& rules = config["route"]["rules"];
    ASSERT_EQ(rules.size(), 3U);
    EXPECT_EQ(rules[0], nlohmann::json::parse(R"({"action":"route","inbound":["probe"],"outbound":"wireguard"})"));
    EXPECT_EQ(rules[1],
              nlohmann::json::parse(R"({"action":"route","inbound":["applications"],"outbound":"direct","port":[53]})"));
    EXPECT_EQ(rules[2]["inbound"], nlohmann::json::array({"applications"}));
    EXPECT_EQ(rules[2]["outbound"], "wireguard");
    // There are four process-path patterns; the next test checks their text.
    EXPECT_EQ(rules[2]["process_path_regex"].size(), 4U);
}

TEST(EngineConfig, WritesThePatternsEscapedSoTheyReadBackAsGiven) {
    const std::string text = written(lease(), fixed_key());
    // In the JSON text every backslash of a regex is doubled, so \(deleted\) must appear as
    // \\(deleted\\). Parsing back must give the single-backslash pattern. The optional "
    // (deleted)" tail lets a pattern match the path Linux reports for an executable whose file has
    // been removed.
    EXPECT_NE(text.find(R"(( \\(deleted\\))?$")"), std::string::npos);
    const auto patterns = nlohmann::json::parse(text)["route"]["rules"][2]["process_path_regex"];
    ASSERT_EQ(patterns.size(), 4U);
    EXPECT_EQ(patterns[0],
              R"(^/(opt|usr/share|usr/lib)/(discord|discord-canary|discord-ptb)/(Discord|DiscordCanary|DiscordPTB)( \(deleted\))?$)");
    EXPECT_EQ(patterns[3],
              R"(^/snap/(discord|discord-canary|discord-ptb)/[0-9]+/usr/share/(discord|discord-canary|discord-ptb)/chrome_crashpad_handler( \(deleted\))?$)");
}

// Eight random keys check the shape of the written private key: 32 bytes in standard base64 are 43
// characters plus one '=' pad, 44 in all. Only the first key goes to the external wg command, so
// it runs once.
TEST(EngineConfig, HoldsAPrivateKeyWhosePublicKeyWireguardAgreesWith) {
    for (int i = 0; i < 8; ++i) {
        std::array<std::uint8_t, 32> key{};
        core::random_bytes(key);
        const std::string private_key = nlohmann::json::parse(written(lease(), key))["endpoints"][0]["private_key"];
        ASSERT_EQ(private_key.size(), 44U);
        EXPECT_EQ(private_key.back(), '=');
        if (i > 0) continue;
        // wireguard-tools' own derivation of the public key, from the text as written.
        FILE* wg = ::popen(("printf '%s' '" + private_key + "' | wg pubkey 2>/dev/null").c_str(), "r");
        ASSERT_NE(wg, nullptr);
        char line[64] = {};
        const bool read = std::fgets(line, sizeof line, wg) != nullptr;
        const int status = ::pclose(wg);
        // A missing wg shows up as no output or a non-zero status. Either way the test is skipped
        // rather than failed.
        if (!read || status != 0) GTEST_SKIP() << "wg is not installed";
        // wg prints the base64 public key followed by a line feed, so one is appended here. The
        // X25519 derivation from the same raw key must give the same text.
        EXPECT_EQ(std::string_view{line}, core::base64_encode(*core::x25519_public_key(key)) + "\n");
    }
}

TEST(EngineConfig, RefusesALeaseThatNoLongerPassesItsChecks) {
    const auto entitlement = protocol::TunnelError::of(protocol::TunnelFailureKind::entitlement);
    const auto key = fixed_key();
    const auto l = lease();
    const auto expired = build_engine_config(l, l.expires_at, key, k_interface_name, k_probe_port, k_password);
    ASSERT_FALSE(expired.has_value());
    EXPECT_EQ(expired.error(), entitlement);
    const auto private_endpoint = lease("10.1.2.3:51820");
    EXPECT_EQ(build_engine_config(private_endpoint, l.issued_at, key, k_interface_name, k_probe_port, k_password).error(),
              entitlement);
    auto unpadded = lease();
    unpadded.public_key.pop_back();
    EXPECT_EQ(build_engine_config(unpadded, l.issued_at, key, k_interface_name, k_probe_port, k_password).error(),
              entitlement);
}

TEST(KeyMaterial, IsTheKeyAsBase64ThenHexThenThePassword) {
    const auto values = key_material_from_bytes(fixed_key(), k_password);
    // There are three values in a fixed order. The base64 line encodes the bytes 0xE0 to 0xFF, and
    // the hex line gives the same 32 bytes as 64 lower-case digits.
    ASSERT_EQ(values.size(), 3U);
    EXPECT_EQ(values[0].view(), "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8=");
    EXPECT_EQ(values[1].view(), "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    EXPECT_EQ(values[2].view(), k_password);
}

}  // namespace
}  // namespace korvelant::helper
