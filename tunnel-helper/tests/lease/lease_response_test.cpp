/*
 * Tests the parser for the lease body and the helpers that turn a lease's end into monotonic
 * instants. read_tunnel_lease_response takes body text and yields a lease or nothing. Inputs come
 * from k_fields through object(), which may add text before and after the eight fields, and
 * with(), which swaps one field's value. A parsed lease written by write_json must read back
 * equal, which ties the parser and writer together. renewal_instant and lease_deadline are checked
 * on a manual clock, so every expected instant is exact.
 */
#include "korvelant/helper/lease/lease_response.hpp"

#include <gtest/gtest.h>

#include <string>

#include "korvelant/helper/lease/lease_client.hpp"

namespace korvelant::helper {
namespace {

using namespace std::chrono_literals;

// The eight fields in order; expires_at has a fractional second and a numeric offset, so the round
// trip can show its canonical rewrite.
constexpr std::string_view k_fields =
    R"("device_id":"6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a91","public_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
    R"("ipv4":"10.204.3.7","ipv6":"fd42:6b76:6c6e::307","server_endpoint":"185.1.2.3:51820",)"
    R"("server_public_key":"ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=",)"
    R"("issued_at":"2031-01-01T00:00:00Z","expires_at":"2031-01-01T00:05:00.5+00:00")";
// The same eight values in the same order, for the array form of the answer.
constexpr std::string_view k_values =
    R"("6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a91","AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=","10.204.3.7",)"
    R"("fd42:6b76:6c6e::307","185.1.2.3:51820","ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=",)"
    R"("2031-01-01T00:00:00Z","2031-01-01T00:05:00.5+00:00")";

// `before` must end with a comma and `after` must start with one, since k_fields has neither at
// its ends.
std::string object(std::string_view before, std::string_view after = "") {
    return "{" + std::string{before} + std::string{k_fields} + std::string{after} + "}";
}

// The object with one field's value replaced.
std::string with(std::string_view field, std::string_view json_value) {
    std::string text = object("");
    const std::string key = "\"" + std::string{field} + "\":";
    // The field must be present, and its value must be a quoted string with no comma or brace in
    // it; start lands on the opening quote.
    const auto start = text.find(key) + key.size();
    // The search begins after the opening quote, finds the closing one, then the comma or brace
    // after it; for expires_at, the last field, that is the closing brace.
    const auto end = text.find_first_of(",}", text.find('"', start + 1));
    return text.replace(start, end - start, json_value);
}

TEST(TunnelLeaseAnswer, ReadsTheObjectOrTheArrayOfEightAndNothingElse) {
    struct Case {
        std::string_view name;
        std::string text;
        bool accepted;
    };
    // An unknown key is passed over once, but any key given twice, known or not, is refused.
    // Addresses with leading-zero octets or a zone are refused. Port 0 is accepted here and left
    // to later checks. Any text after the value fails.
    const Case cases[] = {
        {"the object", object(""), true},
        {"white space around", " \r\n" + object("") + "\t\n", true},
        {"the eight values as an array", "[" + std::string{k_values} + "]", true},
        {"seven values", "[" + std::string{k_values.substr(0, k_values.rfind(','))} + "]", false},
        {"nine values", "[" + std::string{k_values} + ",null]", false},
        {"an unknown key, passed over", object(R"("relay":{"x":[1,2]},)", R"(,"note":"x")"), true},
        {"an unknown key twice", object(R"("note":1,)", R"(,"note":1)"), false},
        {"ipv4 twice", object(R"("ipv4":"10.204.3.7",)"), false},
        {"no device_id", "{" + std::string{k_fields.substr(k_fields.find("\"public_key\""))} + "}", false},
        {"device_id not a UUID", with("device_id", R"("6f1c3a8e")"), false},
        {"an octet 010", with("ipv4", R"("10.204.3.010")"), false},
        {"ipv4 as a number", with("ipv4", "167772160"), false},
        {"an IPv4 address as ipv6", with("ipv6", R"("10.204.3.7")"), false},
        {"an IPv6 endpoint", with("server_endpoint", R"("[2606:4700::1]:51820")"), true},
        {"an endpoint with a zone", with("server_endpoint", R"("[fe80::1%eth0]:1")"), false},
        {"an endpoint without port", with("server_endpoint", R"("185.1.2.3")"), false},
        {"an endpoint octet 010", with("server_endpoint", R"("185.1.2.010:51820")"), false},
        {"an endpoint with port 0, left to the checks", with("server_endpoint", R"("185.1.2.3:0")"), true},
        {"an address with a NUL", with("ipv4", R"("10.204.3.7\u0000x")"), false},
        {"a time without zone", with("issued_at", R"("2031-01-01T00:00:00")"), false},
        {"a key as null", with("server_public_key", "null"), false},
        {"a letter after it", object("") + "x", false},
        {"a second value", object("") + object(""), false},
        {"a string", R"("lease")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_tunnel_lease_response(c.text).has_value(), c.accepted) << c.text;
    }
}

TEST(TunnelLeaseAnswer, KeepsTheParsedValuesAndWritesThemCanonically) {
    // The endpoint is written here uncompressed, so the writer must compress it.
    const auto lease = read_tunnel_lease_response(with("server_endpoint", R"("[2606:4700:0::0:1]:51820")"));
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(lease->device_id.to_string(), "6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a91");
    EXPECT_EQ(core::to_string(lease->ipv6), "fd42:6b76:6c6e::307");
    EXPECT_EQ(lease->server_endpoint.port, 51820);
    // The ".5" second parses to 500,000,000 ns.
    EXPECT_EQ(lease->expires_at, *core::UtcTime::from_civil(2031, 1, 1, 0, 5, 0, 500'000'000));
    core::json::Writer out;
    write_json(out, *lease);
    const core::SecretString text = out.take();
    // The canonical output puts IPv6 endpoints compressed inside brackets and writes times in Z
    // with three fractional digits.
    EXPECT_EQ(text.view(),
              R"({"device_id":"6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a91",)"
              R"("public_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=","ipv4":"10.204.3.7",)"
              R"("ipv6":"fd42:6b76:6c6e::307","server_endpoint":"[2606:4700::1]:51820",)"
              R"("server_public_key":"ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=",)"
              R"("issued_at":"2031-01-01T00:00:00Z","expires_at":"2031-01-01T00:05:00.500Z"})");
    const auto again = read_tunnel_lease_response(text.view());
    ASSERT_TRUE(again.has_value());
    // Reading the written text back gives the same lease, so the parser and writer agree.
    EXPECT_EQ(*again, *lease);
}

TEST(LeaseTiming, RenewsSixtySecondsBeforeTheEndWithinOneAndThreeHundredSeconds) {
    const core::ManualClock clock;
    const auto answered = clock.now();
    struct Case {
        std::chrono::nanoseconds to_deadline;
        std::chrono::nanoseconds renew_after;
    };
    // Renewal falls 60 s before the deadline, clamped to between 1 s and 300 s after the answer.
    // 200 s gives 140 s. 600 s would give 540 s and is cut to 300 s. 61 s gives exactly 1 s, and
    // 30 s, 0 s and −5 s are lifted to 1 s.
    constexpr Case cases[] = {
        {30s, 1s}, {61s, 1s}, {90s, 30s}, {200s, 140s}, {360s, 300s}, {600s, 300s}, {-5s, 1s}, {0s, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to_deadline.count());
        EXPECT_EQ(renewal_instant(answered, answered + c.to_deadline) - answered, c.renew_after);
    }
}

TEST(LeaseTiming, TurnsTheEndIntoAnInstantOfTheStoredEstimate) {
    const core::ManualClock clock;
    const core::UtcTime server = *core::UtcTime::from_civil(2031, 1, 1, 0, 0, 0);
    // The estimate pairs this monotonic instant with the server time, so an end E maps to
    // clock.now() plus (E − server).
    const core::ServerTimeEstimate stored{clock.now(), server};
    // Exact to the nanosecond: 300 s and 1 ns later on both clocks.
    EXPECT_EQ(lease_deadline(stored, *server.plus(300'000'000'001ns)), clock.now() + 300'000'000'001ns);
    EXPECT_EQ(lease_deadline(stored, server), clock.now());
    // An end before the server time has no deadline.
    EXPECT_EQ(lease_deadline(stored, *server.plus(-1ns)), std::nullopt);
    // Far beyond what the monotonic clock can count.
    const core::UtcTime last = *core::UtcTime::from_parts(core::UtcTime::k_max_seconds, 0);
    EXPECT_EQ(lease_deadline(stored, last), std::nullopt);
    // Near the monotonic maximum, adding 2 s would overflow, so no deadline is given.
    const core::ServerTimeEstimate late{core::MonotonicClock::time_point::max() - 1s, server};
    EXPECT_EQ(lease_deadline(late, *server.plus(2s)), std::nullopt);
}

}  // namespace
}  // namespace korvelant::helper
