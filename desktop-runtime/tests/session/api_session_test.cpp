/*
 * Exercises the API session against a fake HTTPS service started per test from a JSON route table,
 * where each route names a method, a path and one canned answer. The service records every request
 * and connection it receives. A Fixture builds sessions that trust the fake service's test root
 * and read a manual clock, so only a Date header in an answer moves the session's server clock.
 * The tests check the exact bytes sent and how each kind of answer becomes a record or an
 * ApiError. They also check which inputs are refused before any connection is made, and that the
 * coroutine wrappers give the same results as the blocking calls.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "korvelant/runtime/session/api_session.hpp"
#include "korvelant/runtime/session/api_session_async.hpp"
#include "korvelant/testing/fake_service.hpp"

namespace korvelant::runtime {

// GoogleTest finds PrintTo through the argument's namespace, so a failed comparison of ApiError
// values prints their JSON form instead of raw bytes.
void PrintTo(const ApiError& error, std::ostream* out) { *out << error.to_json(); }

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeService;

// The Date header that accepted answers carry; reference_time builds the same instant, so tests
// can compare the server clock to it.
constexpr std::string_view k_date = "Sun, 06 Nov 1994 08:49:37 GMT";

// A well-formed policy answer that also holds an unknown key with nested content, to show such
// keys are skipped; its interval of 3600 is the value the policy rows check.
const std::string k_policy_body =
    R"({"min_supported_version":"0.1.0","latest_version":"0.2.0","auto_relaunch_enabled":true,)"
    R"("maintenance_mode":false,"maintenance_message":null,"allowed_hosts":["discord.com"],)"
    R"("lease_refresh_interval_secs":3600,"downloads":{"linux_deb":null},"unknown":{"deep":[1,2]}})";

// A lease refresh answer whose expires_at carries a +02:00 offset; lease_token and relay_port
// 51820 are the values the refresh test reads back.
const std::string k_lease_body = R"({
  "device_id": "6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a91",
  "lease": {"payload_b64": "cGF5bG9hZA==", "signature_b64": "c2ln"},
  "lease_token": "lease-secret",
  "claims": {
    "lease_id": "0b9e6d52-1c3f-4a7b-8e2d-5f6a7b8c9d0e",
    "account_id": "1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d",
    "device_id": "6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a91",
    "relay_host": "relay.example", "relay_port": 51820, "allowed_hosts": [],
    "key_id": "k1", "issued_at": "2026-01-01T00:00:00Z", "expires_at": "2026-01-01T02:00:00+02:00"
  }
})";

// Builds one route with a single canned answer; in this file the answer's keys status, date,
// date_hex, headers, body and stall select what the fake service sends.
json route(std::string method, std::string path, json response) {
    return json{{"method", std::move(method)}, {"path", std::move(path)}, {"responses", json::array({std::move(response)})}};
}

// Throws with the service's error text when it cannot start, so a test aborts instead of running
// against a service that never listened.
FakeService start(const json& routes) {
    auto service = FakeService::start(json{{"routes", routes}}.dump());
    if (!service) throw std::runtime_error(service.error());
    return std::move(*service);
}

// Every session a fixture builds shares this one manual clock, so the time the sessions read comes
// only from it.
struct Fixture {
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();

    // Uses the same base for both URL arguments and trusts the fake service's root through the
    // extra trust anchor; total is the overall time limit, 15 seconds unless a test needs a
    // shorter stall or a longer wait.
    ApiSession session(const std::string& base, std::chrono::milliseconds total = 15s) {
        ApiSessionOptions options;
        options.extra_trust_anchor_pem = testing::test_ca().ca_pem;
        options.clock = clock;
        options.total_limit = total;
        return ApiSession{base, base, std::move(options)};
    }
};

// Dereferenced without a check because the civil fields are fixed and form a valid time.
core::UtcTime reference_time() { return *core::UtcTime::from_civil(1994, 11, 6, 8, 49, 37); }

// Trailing slashes on the base must be dropped, the server clock must stay unset until an answer
// with a Date arrives, and the device token must go out exactly as given.
TEST(ApiSession, LeaseRefreshSendsTheTokenVerbatimToTheNormalisedBase) {
    auto service = start(json::array({route("POST", "/v1/leases/refresh",
                                            {{"date", k_date}, {"body", k_lease_body}})}));
    Fixture f;
    const auto session = f.session(service.base_url() + "///");
    EXPECT_EQ(session.api_base_url(), service.base_url());
    EXPECT_FALSE(session.server_clock()->server_now());

    // The token starts with a space and holds a tab; the Authorization header below expects
    // "Bearer " followed by those same bytes, so neither is trimmed nor refused.
    const auto answer = session.request_lease_refresh(core::SecretString{std::string_view{" tok\ten"}}, "0.1.3");
    ASSERT_TRUE(answer) << answer.error().to_json();
    EXPECT_EQ(answer->lease_token.view(), "lease-secret");
    EXPECT_EQ(answer->claims.relay_port, 51820);
    EXPECT_EQ(session.server_clock()->server_now(), reference_time());  // the manual clock stood still

    // Exactly one request must arrive, with a JSON body, a Content-Length that matches the body
    // and no User-Agent header.
    const auto received = service.requests();
    ASSERT_EQ(received.size(), 1U);
    const auto& r = received[0];
    EXPECT_EQ(r.target, "/v1/leases/refresh");
    EXPECT_EQ(r.header("Authorization"), "Bearer  tok\ten");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.count("User-Agent"), 0U);
    EXPECT_EQ(r.body, R"({"app_version":"0.1.3"})");
}

// Both pairing calls send compact JSON in field order, and neither carries an Authorization
// header; the platform, which the test never sets, goes out as linux and the absent fingerprint as
// null.
TEST(ApiSession, PairingCallsSendTheirRecordsAsCompactJson) {
    auto service = start(json::array({
        route("POST", "/v1/pairing/start",
              {{"body", R"({"pairing_id":"6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a91","user_code":"ABCD-EFGH",)"
                        R"("verification_url":"https://korvelant.app/ativar","poll_token":"pt",)"
                        R"("expires_at":"2026-01-01T00:10:00Z","poll_interval_secs":0})"}}),
        route("POST", "/v1/pairing/poll", {{"body", R"({"status":"pending","extra":true})"}}),
    }));
    Fixture f;
    const auto session = f.session(service.base_url());
    PairingStartRequest start_request;
    start_request.device_name = "Meu computador";
    start_request.arch = "x86_64";
    start_request.app_version = "0.1.3";
    const auto started = session.request_pairing_start(start_request);
    ASSERT_TRUE(started) << started.error().to_json();
    EXPECT_EQ(started->user_code, "ABCD-EFGH");

    // The poll reuses the id and token read from the start answer, so the second body echoes them;
    // the poll answer's extra key is ignored, and a pending answer has no device token.
    const auto polled = session.request_pairing_poll(started->pairing_id, started->poll_token);
    ASSERT_TRUE(polled) << polled.error().to_json();
    EXPECT_EQ(polled->status, PairingStatus::pending);
    EXPECT_FALSE(polled->device_token);

    const auto received = service.requests();
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0].body, R"({"device_fingerprint":null,"device_name":"Meu computador","platform":"linux",)"
                                R"("arch":"x86_64","app_version":"0.1.3"})");
    EXPECT_EQ(received[1].body, R"({"pairing_id":"6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a91","poll_token":"pt"})");
    for (const auto& r : received) EXPECT_EQ(r.count("Authorization"), 0U);
}

// One policy call per row: the answer as the fake service sends it, and what the call gives.
struct ResponseCase {
    std::string name;
    json response;
    std::optional<ApiError> error;  // none: the policy is read
    // True when a Date header was accepted, leaving a time in the session's server clock after the
    // call.
    bool clock_set;
    bool exact_text = true;  // false: the JSON reader's wording, which is not fixed, is not compared
};

// Rows cover a success, HTTP errors with and without a readable error body, and refused 200
// answers. The service's own code and message are used only when the error body holds both fields;
// otherwise the code is http_ followed by the status, and the message is generic. A valid Date
// sets the clock even on an error status. A bad Date on an error status is dropped, while on a 200
// it turns the answer into InvalidResponse.
std::vector<ResponseCase> response_cases() {
    const auto http = [](std::uint16_t status, std::string code, std::string message) {
        return ApiError::http(status, std::move(code), std::move(message));
    };
    const auto invalid = [](std::string_view text) { return ApiError::invalid_response(std::string{text}); };
    // In the two-Date row a later valid Date does not make up for an invalid first one, and the
    // answer is still refused.
    return {
        {"policy with unknown keys", {{"date", k_date}, {"body", k_policy_body}}, std::nullopt, true},
        {"500 with HTML and no Date",
         {{"status", 500}, {"date", nullptr}, {"body", "<html>oops</html>"}},
         http(500, "http_500", "API retornou erro HTTP 500."), false},
        {"401 with the service's error",
         {{"status", 401}, {"date", k_date},
          {"body", R"({"error":"Dispositivo revogado.","code":"device_revoked","details":{"a":[1]}})"}},
         http(401, "device_revoked", "Dispositivo revogado."), true},
        {"error body without code",
         {{"status", 403}, {"body", R"({"error":"x"})"}}, http(403, "http_403", "API retornou erro HTTP 403."), true},
        {"error body that is not JSON",
         {{"status", 503}, {"body", "busy"}}, http(503, "http_503", "API retornou erro HTTP 503."), true},
        {"404 with a valid Date still sets the clock",
         {{"status", 404}, {"date", k_date}, {"body", "{}"}}, http(404, "http_404", "API retornou erro HTTP 404."), true},
        {"404 with an invalid Date drops the Date failure",
         {{"status", 404}, {"date", "yesterday"}, {"body", "{}"}}, http(404, "http_404", "API retornou erro HTTP 404."), false},
        {"302 is not followed",
         {{"status", 302}, {"headers", json::array({json::array({"Location", "/elsewhere"})})}}, http(302, "http_302", "API retornou erro HTTP 302."), true},
        {"200 without Date", {{"date", nullptr}, {"body", k_policy_body}}, invalid(k_no_server_date), false},
        {"200 with a byte above 0x7E in Date",
         {{"date_hex", "53756e2c203036204e6f762031393934203038a03a34393a333720474d54"}, {"body", k_policy_body}},
         invalid(k_no_server_date), false},
        {"200 with an unreadable Date", {{"date", "Sun, 06 Nov 1994 08:49:37"}, {"body", k_policy_body}},
         invalid(k_invalid_server_date), false},
        {"200 with an empty Date", {{"date", ""}, {"body", k_policy_body}}, invalid(k_invalid_server_date), false},
        {"200 with only the second Date valid",
         {{"date", "not a date"}, {"headers", json::array({json::array({"Date", k_date})})}, {"body", k_policy_body}},
         invalid(k_invalid_server_date), false},
        {"200 with an empty body", {{"date", k_date}, {"body", ""}}, invalid(""), true, false},
        {"200 with text after the value", {{"date", k_date}, {"body", k_policy_body + " x"}}, invalid(""), true, false},
        {"200 with a list where the policy belongs", {{"date", k_date}, {"body", "[]"}},
         invalid("invalid type: sequence, expected struct ClientPolicy at line 1 column 2"), true},
    };
}

// Each row gets its own service and fixture, so the clock starts unset and the request count
// covers that row alone.
TEST(ApiSession, ChecksEveryAnswerInOrder) {
    for (auto& c : response_cases()) {
        SCOPED_TRACE(c.name);
        auto service = start(json::array({route("GET", "/v1/client/policy", c.response)}));
        Fixture f;
        const auto session = f.session(service.base_url());
        const auto answer = session.request_client_policy();
        // Checked for every row before the outcome, since a valid Date on an error status must
        // still set the clock.
        EXPECT_EQ(session.server_clock()->server_now().has_value(), c.clock_set);
        // Rows whose message comes from the JSON parser pin only the error kind.
        if (!c.exact_text) {
            ASSERT_FALSE(answer);
            EXPECT_TRUE(std::holds_alternative<ApiError::InvalidResponse>(answer.error().value)) << answer.error().to_json();
            continue;
        }
        if (!c.error) {
            ASSERT_TRUE(answer) << answer.error().to_json();
            EXPECT_EQ(answer->lease_refresh_interval_secs, 3600U);
            continue;
        }
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), *c.error) << answer.error().to_json();
        // Every refused row led to a single request: the 302 is not followed and no failure is
        // retried.
        EXPECT_EQ(service.requests().size(), 1U);
    }
}

TEST(ApiSession, RefusedSuccessNeverReadsTheBody) {
    // The body would stall past any limit; the answer must come from the head alone.
    auto service = start(json::array({route("GET", "/v1/client/policy",
                                            {{"date", nullptr}, {"stall", "mid_body"}, {"body", k_policy_body}})}));
    Fixture f;
    // With a 60 second limit, a passing test shows the body was never waited on, not that a
    // timeout fired.
    const auto answer = f.session(service.base_url(), 60s).request_client_policy();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ApiError::invalid_response(std::string{k_no_server_date}));
}

// Every row must fail before connecting; the single count after the loop checks that none of them
// reached the service.
TEST(ApiSession, RefusesBeforeSendingWhatMustNotBeSent) {
    auto service = start(json::array());
    const std::string port = std::to_string(service.port());
    struct Case {
        std::string name;
        std::string base;
        std::string token;
        ApiError::Transport transport_or;
        std::optional<std::string> invalid_text;  // InvalidResponse with this text, else Transport
    };
    // Control bytes in the token and a base that forms no URL give Transport errors, while an http
    // scheme in either case gives InvalidResponse with the untrusted-origin text. The NUL row
    // passes the length explicitly so the string keeps the NUL and the bytes after it.
    const std::vector<Case> cases{
        {"line feed in the device token", service.base_url(), "tok\nX-Injected: 1", {}, std::nullopt},
        {"DEL in the device token", service.base_url(), "tok\x7f", {}, std::nullopt},
        {"NUL in the device token", service.base_url(), std::string{"tok\0en", 6}, {}, std::nullopt},
        {"plain http base", "http://127.0.0.1:" + port, "tok", {}, std::string{k_untrusted_origin}},
        {"upper-case HTTP base", "HTTP://127.0.0.1:" + port, "tok", {}, std::string{k_untrusted_origin}},
        {"base that forms no URL", "127.0.0.1:" + port + " x", "tok", {}, std::nullopt},
        {"empty base", "", "tok", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto answer = f.session(c.base).request_lease_refresh(core::SecretString{std::string_view{c.token}}, "0.1.3");
        ASSERT_FALSE(answer);
        if (c.invalid_text) {
            EXPECT_EQ(answer.error(), ApiError::invalid_response(*c.invalid_text));
        } else {
            EXPECT_TRUE(std::holds_alternative<ApiError::Transport>(answer.error().value)) << answer.error().to_json();
        }
    }
    EXPECT_EQ(service.connections(), 0U);
}

// A base is read as written: after its authority only '/', '?', '#' or the end. The parser would
// read the refused forms as the host 127.0.0.1 (or a port) followed by a path; those are refused
// before any connection, as the client's other URL refusals are.
TEST(ApiSession, ReadsTheBaseAsWritten) {
    auto service = start(json::array({route("GET", "/v1/client/policy", {{"date", k_date}, {"body", k_policy_body}})}));
    const std::string port = std::to_string(service.port());
    struct Case {
        std::string base;
        bool sent;
    };
    // Text after the host or port that runs on into a longer name is refused; a slash, query or
    // fragment right after the port is accepted and connects.
    const std::vector<Case> cases{
        {"https://127.0.0.1.example.com", false},
        {"https://127.0.0.1:443.example.com", false},
        {"https://127.0.0.1.example.com:443", false},
        {"https://127.0.0.1:" + port + ".example.com", false},
        {"https://127.0.0.1.example.com:" + port, false},
        {"https://127.0.0.1:" + port + "/", true},
        {"https://127.0.0.1:" + port + "?q", true},
        {"https://127.0.0.1:" + port + "#f", true},
        {"https://127.0.0.1:" + port, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        Fixture f;
        // The count is compared per row because accepted rows add connections to the same service.
        const auto connections_before = service.connections();
        const auto answer = f.session(c.base).request_client_policy();
        EXPECT_EQ(service.connections() > connections_before, c.sent);
        if (c.sent) continue;
        ASSERT_FALSE(answer);
        const auto* transport = std::get_if<ApiError::Transport>(&answer.error().value);
        ASSERT_NE(transport, nullptr) << answer.error().to_json();
        EXPECT_NE(transport->text.find("invalid URL"), std::string::npos) << transport->text;
    }
    // The base that ends in a slash loses it, and is answered like the one written without.
    Fixture f;
    EXPECT_TRUE(f.session("https://127.0.0.1:" + port + "/").request_client_policy());
}

// A stall before the response head under a 300 ms limit, and a certificate chain the session does
// not trust, both come back as Transport errors rather than HTTP or response errors.
TEST(ApiSession, TransportFailuresAreTransport) {
    auto service = start(json::array({route("GET", "/v1/client/policy", {{"stall", "before_head"}})}));
    Fixture f;
    const auto stalled = f.session(service.base_url(), 300ms).request_client_policy();
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(std::holds_alternative<ApiError::Transport>(stalled.error().value));

    // The fake service's certificate without its root: the built-in roots alone refuse it.
    ApiSessionOptions untrusting;
    const ApiSession production_trust{service.base_url(), service.base_url(), std::move(untrusting)};
    const auto refused = production_trust.request_client_policy();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<ApiError::Transport>(refused.error().value));
}

// Runs both async forms in sequence inside one coroutine on a single-threaded io_context, and
// inspects the stored results only after run() returns.
TEST(ApiSession, CoroutineFormsRunOnTheCallersExecutor) {
    auto service = start(json::array({
        route("GET", "/v1/client/policy", {{"date", k_date}, {"body", k_policy_body}}),
        route("POST", "/v1/leases/refresh", {{"status", 401}, {"date", nullptr},
                                             {"body", R"({"error":"e","code":"invalid_device_token"})"}}),
    }));
    Fixture f;
    const auto session = f.session(service.base_url());
    boost::asio::io_context context{1};
    std::optional<std::expected<ClientPolicy, ApiError>> policy;
    std::optional<std::expected<LeaseRefreshResponse, ApiError>> lease;
    // The lambda captures locals by reference; run() below does not return until the detached
    // coroutine has finished, so they outlive it.
    boost::asio::co_spawn(context, [&]() -> boost::asio::awaitable<void> {
        policy = co_await async_request_client_policy(session);
        lease = co_await async_request_lease_refresh(session, core::SecretString{std::string_view{"t"}}, "0.1.3");
    }, boost::asio::detached);
    context.run();
    ASSERT_TRUE(policy && *policy);
    EXPECT_EQ((*policy)->latest_version, "0.2.0");
    ASSERT_TRUE(lease && !*lease);
    EXPECT_EQ(lease->error(), ApiError::http(401, "invalid_device_token", "e"));
    // The 401 answer had no Date, so the clock still holds the time set by the policy answer.
    EXPECT_EQ(session.server_clock()->server_now(), reference_time());
}

// Each variant prints a variant tag followed by its own fields in a fixed order.
TEST(ApiError, PrintsItsVariantAsJson) {
    EXPECT_EQ(ApiError::transport("timed out").to_json(), R"({"variant":"Transport","text":"timed out"})");
    EXPECT_EQ(ApiError::http(401, "device_revoked", "Revogado.").to_json(),
              R"({"variant":"Http","status":401,"code":"device_revoked","message":"Revogado."})");
    EXPECT_EQ(ApiError::invalid_response("x").to_json(), R"({"variant":"InvalidResponse","text":"x"})");
}

// Both error and code are required, details is ignored even when null, and a repeated key is
// refused. Places count characters: for {"error":"e"} the whole body is 13 characters long, so the
// missing field is reported at column 13. In the duplicate row, the second code's value "b" ends
// at column 22.
TEST(ApiErrorResponseReader, NeedsErrorAndCodeAndDropsDetails) {
    EXPECT_EQ(read_api_error_response(R"({"code":"c","error":"e","details":null})")->code, "c");
    EXPECT_EQ(read_api_error_response(R"({"error":"e"})").error(), "missing field `code` at line 1 column 13");
    EXPECT_EQ(read_api_error_response(R"({"code":"a","code":"b","error":"e"})").error(),
              "duplicate field `code` at line 1 column 22");
    EXPECT_EQ(read_api_error_response("1").error(), "invalid type: integer `1`, expected struct ApiErrorResponse at line 1 column 1");
}

}  // namespace
}  // namespace korvelant::runtime
