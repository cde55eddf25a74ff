/*
 * Drives one tunnel-lease request at a time against a scripted fake HTTPS service, then checks the
 * result and whether the server clock was fed. request_lease(json) starts a FakeService with one
 * POST route that gives the scripted answer. request_lease(client_base, request_base) then builds
 * a client that trusts the test CA, runs request_tunnel_lease to completion on a manual clock, and
 * reads the clock's stored estimate afterwards. That clock never advances, so server time,
 * deadline and renewal instants compare exactly. The table test pins the order in which status,
 * Date, body size and lease content are judged; the other tests check timing, the exact request
 * sent, and refusals based on the base URL.
 */
#include "korvelant/helper/lease/lease_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "korvelant/core/crypto.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/protocol/test_profile.hpp"
#include "korvelant/testing/asio_test_support.hpp"
#include "korvelant/testing/fake_service.hpp"

namespace korvelant::helper {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using protocol::TunnelFailureKind;
using testing::FakeService;

// The key the request sends; lease bodies carry the same text as public_key, so the check that the
// lease belongs to this device passes unless a case replaces it.
constexpr std::string_view k_our_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
// Must reach the service as "Bearer " followed by this text, as
// PostsTheKeyWithTheTokenAndNothingElse checks.
constexpr std::string_view k_token = "device-token-for-tests";
// Years ahead of any machine's clock: only the service's Date can make these leases valid.
constexpr std::string_view k_date = "Wed, 01 Jan 2031 00:00:00 GMT";
// The same instant as k_date, so a clock fed from a good answer stores exactly this value.
const core::UtcTime k_server_time = *core::UtcTime::from_civil(2031, 1, 1, 0, 0, 0);

// A lease for this device's key, issued at the server's time and ending 300 s later; cases copy it
// and change one field so that it fails one check.
json lease_fields() {
    return json{{"device_id", "6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a91"},
                {"public_key", k_our_key},
                {"ipv4", "10.204.3.7"},
                {"ipv6", "fd42:6b76:6c6e::307"},
                {"server_endpoint", "185.1.2.3:51820"},
                {"server_public_key", "ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A="},
                {"issued_at", "2031-01-01T00:00:00Z"},
                {"expires_at", "2031-01-01T00:05:00Z"}};
}

// The default argument builds a fresh object on each call, and dump() writes it compactly, far
// below the 16384-byte cap, so lease_body_of_size only ever pads.
std::string lease_body(json fields = lease_fields()) { return fields.dump(); }

// The body padded with white space, which may follow the object, to exactly `size` bytes.
std::string lease_body_of_size(std::size_t size) {
    std::string body = lease_body();
    // Padding works only for sizes above the compact body's length; a smaller size would cut the
    // JSON.
    body.resize(size, ' ');
    return body;
}

// emplace keeps a "date" the response already has, so answer() fills in the service's Date only
// when the case set none.
json answer(json fields) {
    fields.emplace("date", k_date);
    return fields;
}

// Each request gets a fresh random control nonce; `base` becomes api_base_url, which the client
// compares with its own base before it connects.
protocol::SessionRequest session_request(std::string base) {
    std::array<std::uint8_t, 32> key{};
    core::random_bytes(key);
    protocol::SessionRequest request;
    request.control_port = 40000;
    request.control_nonce = core::base64_encode_secret(key);
    request.device_token = core::SecretString{k_token};
    request.api_base_url = std::move(base);
    return request;
}

// Lower-case "localhost" is the form the client keeps after normalising, so answers for this base
// pass the URL comparison.
std::string localhost_base(const FakeService& service) { return "https://localhost:" + std::to_string(service.port()); }

struct Outcome {
    // Starts as a protocol error, so an outcome the coroutine never wrote reads as a failure and
    // never as a lease.
    std::expected<TunnelLease, protocol::TunnelError> lease = std::unexpected(protocol::TunnelError::protocol());
    std::optional<core::ServerTimeEstimate> stored;  // the clock after the call
    // The manual clock's reading before the request; deadlines and renewal instants in the tests
    // are measured from it.
    core::MonotonicClock::time_point started;
};

// One lease request with a client for `client_base` that trusts the harness CA, on a clock that does
// not move by itself.
Outcome request_lease(std::string client_base, std::string request_base) {
    // The ServerClock shares this ManualClock, which moves only when told, so no monotonic time
    // passes during the request.
    auto manual = std::make_shared<core::ManualClock>();
    core::ServerClock clock{manual};
    protocol::ProgramProfile profile;
    profile.api_base_url = std::move(client_base);
    // Adds the harness CA as a trust anchor so the client accepts the fake service's certificate.
    profile.extra_trust_anchor_pem = testing::test_ca().ca_pem;
    auto client = make_lease_client(profile);
    EXPECT_TRUE(client.has_value());
    const auto request = session_request(std::move(request_base));
    Outcome outcome;
    outcome.started = manual->now();
    // The coroutine captures locals by reference, so testing::run must drive it to completion
    // before request_lease returns.
    testing::run([&]() -> asio::awaitable<void> {
        outcome.lease = co_await request_tunnel_lease(*client, request, k_our_key, clock);
    });
    // Read after the call: an empty estimate means no answer got far enough to feed the clock.
    outcome.stored = clock.stored();
    return outcome;
}

// Each call starts its own service, with one POST route on the lease path whose response list
// holds only `response`; a failed start throws because this helper returns a value and cannot use
// ASSERT.
Outcome request_lease(const json& response) {
    const json scenario{{"routes", json::array({json{{"method", "POST"},
                                                     {"path", "/v1/tunnel/lease"},
                                                     {"responses", json::array({response})}}})}};
    auto service = FakeService::start(scenario.dump());
    if (!service) throw std::runtime_error(service.error());
    // Client and request share the base, so the base check passes and only the answer is judged.
    return request_lease(localhost_base(*service), localhost_base(*service));
}

TEST(TunnelLeaseRequest, JudgesTheAnswerInOrderAndFeedsTheClockOnlyFromA200) {
    // Three leases that each fail one content check: a key other than k_our_key, a private server
    // endpoint, and one whose issued_at is 60 s after the server's time and whose expires_at is
    // 601 s after it, a lifetime of 541 s.
    json foreign_key = lease_fields();
    foreign_key["public_key"] = "ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=";
    json private_endpoint = lease_fields();
    private_endpoint["server_endpoint"] = "10.1.2.3:51820";
    json too_long = lease_fields();
    too_long["issued_at"] = "2031-01-01T00:01:00Z";
    too_long["expires_at"] = "2031-01-01T00:10:01Z";
    const std::string body = lease_body();
    // Declares a 16385-byte body, sends only the head, then stalls; the case ends only if the
    // length is refused before any body byte is awaited.
    const json stall_16385{{"content_length", 16385}, {"stall", "after_head"}, {"body", ""}};
    // kind empty means the lease must be accepted; clock_fed says whether the clock must hold an
    // estimate afterwards.
    struct Case {
        std::string_view name;
        json response;
        std::optional<TunnelFailureKind> kind;  // none: accepted
        bool clock_fed;
    };
    // 401, 403 and 410 give entitlement failures. Any other non-200 status, and a missing or
    // unreadable Date (a bad first Date even when a good second one follows), give network
    // failures, and none of these feed the clock. A 200 with a readable Date feeds the clock even
    // if the body then fails: 16384 bytes pass, while 16385 fail as protocol errors under a
    // declared length, chunking or reading to close. Non-JSON is a protocol error, and bad lease
    // content is an entitlement failure.
    const Case cases[] = {
        {"the lease", answer({{"body", body}}), std::nullopt, true},
        {"401", answer({{"status", 401}, {"body", body}}), TunnelFailureKind::entitlement, false},
        {"403", answer({{"status", 403}, {"body", body}}), TunnelFailureKind::entitlement, false},
        {"410", answer({{"status", 410}, {"body", body}}), TunnelFailureKind::entitlement, false},
        {"204", answer({{"status", 204}}), TunnelFailureKind::network, false},
        {"301, not followed",
         answer({{"status", 301}, {"headers", json::array({json::array({"Location", "/v1/tunnel/lease2"})})}}),
         TunnelFailureKind::network, false},
        {"404", answer({{"status", 404}, {"body", body}}), TunnelFailureKind::network, false},
        {"500", answer({{"status", 500}, {"body", body}}), TunnelFailureKind::network, false},
        {"no Date", {{"date", nullptr}, {"body", body}}, TunnelFailureKind::network, false},
        {"a Date the clock cannot read", {{"date", "yesterday"}, {"body", body}}, TunnelFailureKind::network, false},
        {"two Dates, the first bad",
         {{"date", "yesterday"}, {"headers", json::array({json::array({"Date", k_date})})}, {"body", body}},
         TunnelFailureKind::network, false},
        {"16384 bytes declared", answer({{"body", lease_body_of_size(16384)}}), std::nullopt, true},
        {"16384 bytes chunked", answer({{"body", lease_body_of_size(16384)}, {"chunked", true}}), std::nullopt, true},
        {"16385 bytes declared", answer({{"body", lease_body_of_size(16385)}}), TunnelFailureKind::protocol, true},
        {"16385 bytes chunked", answer({{"body", lease_body_of_size(16385)}, {"chunked", true}}),
         TunnelFailureKind::protocol, true},
        {"16385 bytes until the connection ends", answer({{"body", lease_body_of_size(16385)}, {"content_length", false}}),
         TunnelFailureKind::protocol, true},
        {"not JSON", answer({{"body", "<html>"}}), TunnelFailureKind::protocol, true},
        {"a private endpoint", answer({{"body", lease_body(private_endpoint)}}), TunnelFailureKind::entitlement, true},
        {"issued 60 s ahead, ending 601 s after the server's time", answer({{"body", lease_body(too_long)}}),
         TunnelFailureKind::entitlement, true},
        {"another device's key", answer({{"body", lease_body(foreign_key)}}), TunnelFailureKind::entitlement, true},
        // The order, shown by kinds: a declared length over the cap is refused before a byte of the
        // body is awaited, but only once the status and the Date have passed.
        {"16385 declared, then silence", answer(stall_16385), TunnelFailureKind::protocol, true},
        {"401, 16385 declared, then silence", answer([&] {
             // The status is judged before the declared length, so this case ends as entitlement
             // with the clock unfed.
             json r = stall_16385;
             r["status"] = 401;
             return r;
         }()),
         TunnelFailureKind::entitlement, false},
        {"no Date, 16385 declared, then silence", [&] {
             // Built without answer() and with date null, so no Date is sent; the Date is judged
             // before the declared length, giving a network failure.
             json r = stall_16385;
             r["date"] = nullptr;
             return r;
         }(),
         TunnelFailureKind::network, false},
    };
    // Every case starts a fresh service, so no answer carries over into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = request_lease(c.response);
        if (c.kind) {
            // ASSERT first, because calling error() on an expected that holds a value is
            // undefined.
            ASSERT_FALSE(outcome.lease.has_value());
            EXPECT_EQ(outcome.lease.error(), protocol::TunnelError::of(*c.kind));
        } else {
            // The streamed message is built only when the assertion fails, that is, only when
            // lease holds an error.
            ASSERT_TRUE(outcome.lease.has_value()) << protocol::to_json(outcome.lease.error());
        }
        // The manual clock never moved, so a fed clock must hold exactly k_server_time.
        ASSERT_EQ(outcome.stored.has_value(), c.clock_fed);
        if (outcome.stored) {
            EXPECT_EQ(outcome.stored->server_time, k_server_time);
        }
    }
}

TEST(TunnelLeaseRequest, EndsAndRenewsTheLeaseOnTheSessionClock) {
    const Outcome outcome = request_lease(answer({{"body", lease_body()}}));
    ASSERT_TRUE(outcome.lease.has_value());
    const TunnelLease& lease = *outcome.lease;
    // expires_at is the body's value, 300 s after the server time.
    EXPECT_EQ(lease.expires_at, *k_server_time.plus_seconds(300));
    EXPECT_EQ(core::to_string(lease.server_endpoint), "185.1.2.3:51820");
    // The clock never moved: the lease ends 300 s from now and is renewed 60 s before that.
    EXPECT_EQ(lease.deadline, outcome.started + 300s);
    // Renewal falls 60 s before the deadline: 300 − 60 = 240 s after the start.
    EXPECT_EQ(lease.renew_at, outcome.started + 240s);
}

// The fake service's own lease, as the whole-system test has it answer the installed helper: built
// from the key the request carried, on the service's clock, and accepted as it stands.
TEST(TunnelLeaseRequest, TakesTheFakeServicesLeaseForTheKeyItSent) {
    // Drops the fields the fake service fills itself: public_key from the request body, and
    // issued_at and expires_at from its own clock. A 300 s lifetime is asked for instead.
    json settings = lease_fields();
    for (const char* made : {"public_key", "issued_at", "expires_at"}) settings.erase(made);
    settings["lifetime_secs"] = 300;
    // A "tunnel_lease" answer has the service build the body, rather than send fixed text.
    const Outcome outcome = request_lease(json{{"tunnel_lease", settings}});
    ASSERT_TRUE(outcome.lease.has_value()) << protocol::to_json(outcome.lease.error());
    // Equal only because the service copied the key that the request carried.
    EXPECT_EQ(outcome.lease->public_key, k_our_key);
    EXPECT_EQ(outcome.lease->expires_at, *outcome.lease->issued_at.plus_seconds(300));
    EXPECT_EQ(core::to_string(outcome.lease->server_endpoint), "185.1.2.3:51820");
    ASSERT_TRUE(outcome.stored.has_value());
    // The Date and issued_at come from the same service clock, so the stored time may be at most
    // one second past issued_at.
    EXPECT_LE(outcome.stored->server_time, *outcome.lease->issued_at.plus_seconds(1)) << "one clock for both";
}

TEST(TunnelLeaseRequest, PostsTheKeyWithTheTokenAndNothingElse) {
    // A "default" answer serves any request, so a wrong method or path would still be answered and
    // then caught by the checks below.
    const json scenario{{"default", answer({{"body", lease_body()}})}};
    auto service = FakeService::start(scenario.dump());
    ASSERT_TRUE(service.has_value()) << service.error();
    ASSERT_TRUE(request_lease(localhost_base(*service), localhost_base(*service)).lease.has_value());
    const auto requests = service->requests();
    // Exactly one request arrives: the client neither retries nor sends a second one.
    ASSERT_EQ(requests.size(), 1U);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/tunnel/lease");
    // Host must carry the service's port exactly as the base names it.
    EXPECT_EQ(r.header("Host"), "localhost:" + std::to_string(service->port()));
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string{k_token});
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_EQ(r.count("User-Agent"), 0U);
    EXPECT_EQ(r.body, R"({"public_key":")" + std::string{k_our_key} + R"("})");
    // The 15 bytes of `{"public_key":"`, the 44-character key and the 2 bytes of `"}` make 61, so
    // no white space or extra field can hide in the body.
    EXPECT_EQ(r.body.size(), 61U);
}

TEST(TunnelLeaseRequest, RefusesARequestForAnotherBaseBeforeConnecting) {
    const json scenario{{"default", answer({{"body", lease_body()}})}};
    auto service = FakeService::start(scenario.dump());
    ASSERT_TRUE(service.has_value()) << service.error();
    // The request names a different host than the client's base.
    const Outcome outcome = request_lease(localhost_base(*service), "https://api.korvelant.app");
    ASSERT_FALSE(outcome.lease.has_value());
    EXPECT_EQ(outcome.lease.error(), protocol::TunnelError::protocol());
    EXPECT_FALSE(outcome.stored.has_value());
    // The refusal comes before connecting: the service never sees a connection, and no Date can
    // reach the clock.
    EXPECT_EQ(service->connections(), 0U);
}

TEST(TunnelLeaseRequest, RefusesAnAnswerFromAnotherUrlThanTheOneAskedFor) {
    // A base the client does not keep in its normalised form: the answer's URL, normalised, is not
    // the text that was asked for, and the Date behind it is never looked at.
    const json scenario{{"default", answer({{"body", lease_body()}})}};
    auto service = FakeService::start(scenario.dump());
    ASSERT_TRUE(service.has_value()) << service.error();
    const std::string base = "https://LOCALHOST:" + std::to_string(service->port());
    // Client and request use the same upper-case base, so no base mismatch is involved; the
    // refusal comes from comparing the answer's normalised URL with the text asked for.
    const Outcome outcome = request_lease(base, base);
    ASSERT_FALSE(outcome.lease.has_value());
    EXPECT_EQ(outcome.lease.error(), protocol::TunnelError::protocol());
    // The service sent a good Date, yet the clock stays unfed.
    EXPECT_FALSE(outcome.stored.has_value());
}

TEST(ProgramProfiles, NameBasesThatTheClientKeepsAsTheyAre) {
    // For each shipped profile, base plus lease path must already be in normalised form, so the
    // URL comparison above never refuses that profile's own answers; each profile must also yield
    // a client.
    for (const protocol::ProgramProfile& profile : {protocol::production_profile(), protocol::test_profile()}) {
        SCOPED_TRACE(profile.api_base_url);
        const std::string url = profile.api_base_url + std::string{k_tunnel_lease_path};
        EXPECT_EQ(core::https::normalised_url(url), url);
        EXPECT_TRUE(make_lease_client(profile).has_value());
    }
    // Only the test profile adds a trust anchor, and that anchor holds a PEM certificate.
    EXPECT_TRUE(protocol::production_profile().extra_trust_anchor_pem.empty());
    EXPECT_NE(protocol::test_profile().extra_trust_anchor_pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

}  // namespace
}  // namespace korvelant::helper
