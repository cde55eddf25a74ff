/*
 * Runs the HTTPS client against a local fake service started from a JSON scenario, then checks
 * both what the client answers and what the service recorded receiving. The helpers start the
 * service and build a client that trusts the test root unless told otherwise; both throw on setup
 * failure. Tests cover the exact headers sent, certificate name checks, redirects and interim
 * answers, body framing, and streaming through on_body. They also cover the body, total and
 * connect limits, skipping the body through on_head, coroutine calls on one thread, requests
 * refused before connecting, and the URL text helpers.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "korvelant/core/detail/tls_client.hpp"
#include "korvelant/core/https_async.hpp"
#include "korvelant/core/unique_fd.hpp"
#include "korvelant/core/https_client.hpp"
#include "korvelant/testing/fake_service.hpp"

namespace korvelant::core::https {
namespace {

using namespace std::chrono_literals;

// Every client connection wipes its record buffers: OpenSSL frees them with free(), past the
// zeroing operator delete, and a decrypted answer carries tokens.
TEST(ClientTlsContext, WipesPlaintextBuffersAndRequiresTls12) {
    // Builds only the TLS context, with no Client around it.
    const auto context = tls::make_client_context("");
    ASSERT_TRUE(context) << context.error();
    // Tests the option bit alone, since the context may carry other options.
    EXPECT_NE(SSL_CTX_get_options(context->get()) & SSL_OP_CLEANSE_PLAINTEXT, 0U);
    // Anything below TLS 1.2 must be refused.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context->get()), TLS1_2_VERSION);
}
using testing::FakeService;
using testing::FakeServiceOptions;

// Throws rather than asserting so the helper can return a value; an exception escaping a test body
// fails that test.
FakeService start(const std::string& scenario, FakeServiceOptions options = {}) {
    auto service = FakeService::start(scenario, std::move(options));
    if (!service) throw std::runtime_error(service.error());
    return std::move(*service);
}

Client client(Settings settings = {}) {
    // Fills in the test root only when the caller gave no anchor. A test that must trust only the
    // public roots therefore calls Client::create itself.
    if (settings.extra_trust_anchor_pem.empty()) settings.extra_trust_anchor_pem = testing::test_ca().ca_pem;
    auto made = Client::create(std::move(settings));
    if (!made) throw std::runtime_error(made.error().text);
    return std::move(*made);
}

SecretString secret(std::string_view text) { return SecretString{text}; }

Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

TEST(HttpsClient, SendsExactlyItsOwnHeadersAndTheCallersAndReadsTheAnswer) {
    // POST /v1/echo answers with a date, a repeated Date header, X-Test in two spellings, and a
    // body holding a NUL and a 0xff byte.
    auto service = start(R"({"routes": [
        {"method": "POST", "path": "/v1/echo", "responses": [{"status": 201, "reason": "Created",
          "date": "Sun, 06 Nov 1994 08:49:37 GMT",
          "headers": [["X-Test", "one"], ["Date", "second date"], ["x-test", "two"]],
          "body_hex": "7b7d00ff"}]},
        {"method": "GET", "path": "/v1/plain", "responses": [{"body": "plain"}]}]})");
    const auto c = client();

    Request post;
    post.method = "POST";
    post.url = service.base_url() + "/v1/echo?x=1";
    post.headers.push_back({"Authorization", secret("Bearer tok\ten")});
    post.headers.push_back({"Content-Type", secret("application/json")});
    post.body = secret(R"({"app_version":"1.0.0"})");
    const auto answer = c.send(post);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 201);
    // Header lookup gives the first match: the scenario's date comes before the extra Date header.
    EXPECT_EQ(answer->header("date"), "Sun, 06 Nov 1994 08:49:37 GMT");  // the first one
    // Lookup ignores case, and of X-Test and x-test the first is returned.
    EXPECT_EQ(answer->header("X-TEST"), "one");
    // The length 4 is given explicitly so the NUL counts as part of the body.
    EXPECT_EQ(answer->body.view(), std::string_view("{}\0\xff", 4));
    EXPECT_EQ(answer->url, post.url);

    const auto plain = c.send(get(service.base_url() + "/v1/plain"));
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(plain->body.view(), "plain");

    // The service keeps every request in arrival order, so the POST comes first.
    const auto received = service.requests();
    ASSERT_EQ(received.size(), 2U);
    const auto& r = received[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/echo?x=1");
    // Host is the address with the port, as written in the URL.
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(service.port()));
    EXPECT_EQ(r.header("Accept"), "*/*");
    // A tab inside a value goes through unchanged. Only the characters refused in the bad-request
    // test, such as CR, LF, NUL and DEL, make a request invalid.
    EXPECT_EQ(r.header("Authorization"), "Bearer tok\ten");
    // The body is 23 bytes, counted from the JSON text.
    EXPECT_EQ(r.header("Content-Length"), "23");
    EXPECT_EQ(r.body, R"({"app_version":"1.0.0"})");
    EXPECT_EQ(r.count("User-Agent"), 0U);
    // Five headers in all: Host, Accept, Authorization, Content-Type and Content-Length. There is
    // no User-Agent unless one is set.
    EXPECT_EQ(r.headers.size(), 5U);
    // A request without a body sends no Content-Length.
    EXPECT_EQ(received[1].count("Content-Length"), 0U);
}

TEST(HttpsClient, SendsTheUserAgentItIsGiven) {
    auto service = start(R"({"default": {"body": ""}})");
    Settings settings;
    settings.user_agent = "korvelant-desktop";
    // With user_agent set, the header appears carrying exactly that text.
    ASSERT_TRUE(client(settings).send(get(service.base_url() + "/")));
    EXPECT_EQ(service.requests().at(0).header("User-Agent"), "korvelant-desktop");
}

TEST(HttpsClient, ChecksTheCertificateAgainstTheNameOrAddress) {
    struct Case {
        std::string_view name;
        std::string certificate;
        std::string host;  // "" for the address itself
        bool trust_test_root;
        bool accepted;
    };
    const Case cases[] = {
        {"address in the certificate", "server", "", true, true},
        {"name in the certificate", "server", "localhost", true, true},
        {"certificate of another name, by address", "wrong-host", "", true, false},
        {"certificate of another name, by name", "wrong-host", "localhost", true, false},
        {"that other name", "wrong-host", "wrong.test", true, true},
        {"name the certificate lacks", "server", "api.test", true, false},
        {"self-signed", "untrusted", "", true, false},
        {"test root not trusted: only the public roots", "server", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = start(R"({"default": {"body": "ok"}})", {.certificate = c.certificate});
        Settings settings;
        // With trust_test_root false, no extra anchor is given. Client::create is called directly
        // so the client() helper cannot add the test root back.
        settings.extra_trust_anchor_pem = c.trust_test_root ? testing::test_ca().ca_pem : "";
        // Maps the two test names to loopback so they need no real resolution; every other host,
        // localhost included, resolves normally.
        settings.address_override = [](std::string_view host) -> std::optional<std::string> {
            if (host == "wrong.test" || host == "api.test") return "127.0.0.1";
            return std::nullopt;
        };
        const std::string host = c.host.empty() ? "127.0.0.1" : c.host;
        auto made = Client::create(settings);
        ASSERT_TRUE(made);
        const auto answer = made->send(get("https://" + host + ":" + std::to_string(service.port()) + "/"));
        EXPECT_EQ(answer.has_value(), c.accepted) << (answer ? "" : answer.error().text);
        // A refusal must come from the certificate check, not from connecting.
        if (!c.accepted && !answer) {
            EXPECT_EQ(answer.error().kind, ErrorKind::tls);
        }
        if (answer) {
            // Host carries the name from the URL, not the address it was mapped to.
            EXPECT_EQ(service.requests().at(0).header("Host"), host + ":" + std::to_string(service.port()));
        }
    }
}

TEST(HttpsClient, SpeaksToAnIpv6LiteralWithBrackets) {
    auto service = start(R"({"default": {"body": "six"}})", {.address = "::1"});
    const auto answer = client().send(get(service.base_url() + "/v6"));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body.view(), "six");
    // The IPv6 literal keeps its brackets in the Host header.
    EXPECT_EQ(service.requests().at(0).header("Host"), "[::1]:" + std::to_string(service.port()));
}

TEST(HttpsClient, NeverFollowsRedirects) {
    auto service = start(R"({"default": {"status": 302, "headers": [["Location", "/elsewhere"]]}})");
    const auto answer = client().send(get(service.base_url() + "/start"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->header("Location"), "/elsewhere");
    // One request only: the Location header is handed back, not followed.
    EXPECT_EQ(service.requests().size(), 1U);
}

TEST(HttpsClient, PassesOverInformationalAnswers) {
    // Sends 100 and 103 before the final 201; the client must skip both and report the last.
    auto service = start(R"({"default": {"interim": [100, 103], "status": 201, "body": "final"}})");
    const auto answer = client().send(get(service.base_url() + "/hints"));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body.view(), "final");
}

TEST(HttpsClient, ReadsEveryBodyFraming) {
    auto service = start(R"({"routes": [
        {"path": "/chunked", "responses": [{"chunked": true, "body": "in chunks"}]},
        {"path": "/until-close", "responses": [{"content_length": false, "body": "until close"}]},
        {"path": "/large", "responses": [{"body_repeat": {"text": "0123456789abcdef", "count": 589824}}]}]})");
    const auto c = client();
    EXPECT_EQ(c.send(get(service.base_url() + "/chunked"))->body.view(), "in chunks");
    EXPECT_EQ(c.send(get(service.base_url() + "/until-close"))->body.view(), "until close");
    // 9 MiB: no limit of the HTTP library's own applies unless the caller sets one.
    const auto large = c.send(get(service.base_url() + "/large"));
    ASSERT_TRUE(large) << large.error().text;
    // 589824 repeats of 16 bytes are 9437184 bytes, exactly 9 MiB.
    EXPECT_EQ(large->body.size(), 9U * 1024 * 1024);
}

TEST(HttpsClient, HandsTheBodyOverPieceByPieceWhenAsked) {
    auto service = start(R"({"routes": [
        {"path": "/length", "responses": [{"body_repeat": {"text": "0123456789abcdef", "count": 65536}}]},
        {"path": "/chunked", "responses": [{"chunked": true, "body": "in chunks"}]},
        {"path": "/until-close", "responses": [{"content_length": false, "body": "until close"}]},
        {"path": "/empty", "responses": [{"body": ""}]},
        {"path": "/capped", "responses": [{"content_length": false, "body_repeat": {"text": "x", "count": 1001}}]}]})");
    struct Case {
        std::string_view path;
        std::size_t length;
        std::string_view start;
    };
    // 65536 repeats of 16 bytes give the 1 MiB /length body.
    const Case cases[] = {
        {"/length", 1024 * 1024, "0123456789abcdef0123"},
        {"/chunked", 9, "in chunks"},
        {"/until-close", 11, "until close"},
        {"/empty", 0, ""},
    };
    const auto c = client();
    for (const auto& one : cases) {
        SCOPED_TRACE(one.path);
        std::string received;
        std::size_t pieces = 0;
        Request request = get(service.base_url() + std::string{one.path});
        // Appends each piece and counts the calls; returning true asks for more.
        request.on_body = [&](std::span<const std::uint8_t> piece) {
            received.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            ++pieces;
            return true;
        };
        const auto answer = c.send(request);
        ASSERT_TRUE(answer) << answer.error().text;
        // With on_body set, the pieces are not also gathered into the answer's body.
        EXPECT_TRUE(answer->body.empty());
        EXPECT_EQ(received.size(), one.length);
        EXPECT_TRUE(received.starts_with(one.start));
        // Only a body well above 64 KiB is required to arrive in more than one piece; a small one
        // may come at once.
        if (one.length > 64 * 1024) {
            EXPECT_GT(pieces, 1U);  // streamed, not gathered first
        }
    }

    // Answering false stops reading: the call succeeds with what came so far.
    std::size_t calls = 0;
    Request stopped = get(service.base_url() + "/length");
    // The first call leaves calls at 1 and answers true. The second leaves it at 2 and answers
    // false, so exactly two pieces are taken.
    stopped.on_body = [&](std::span<const std::uint8_t>) { return ++calls < 2; };
    EXPECT_TRUE(c.send(stopped));
    EXPECT_EQ(calls, 2U);

    // The caller's cap still holds for a body handed over in pieces.
    Settings settings;
    // The /capped body is 1001 bytes with no declared length, one over this limit, so the limit
    // must be found while streaming.
    settings.body_limit = 1000;
    std::size_t handed = 0;
    Request capped = get(service.base_url() + "/capped");
    capped.on_body = [&](std::span<const std::uint8_t> piece) {
        handed += piece.size();
        return true;
    };
    const auto over = client(settings).send(capped);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ErrorKind::body_too_large);
    // No more than the limit may reach the callback before the error.
    EXPECT_LE(handed, 1000U);
}

// The fake service's scenario features that later download tests rely on.
TEST(FakeServiceScenario, MatchesByHostAndServesSequencesAndFiles) {
    // A file kept in the test root's directory, served through body_file and compared with that
    // root's PEM text.
    const auto file = testing::test_ca().dir / "ca.pem";
    auto service = start(R"({
        "routes": [{"path": "/r", "host": "localhost", "responses": [{"body": "by name"}]},
                   {"path": "/r", "host": "127.0.0.1", "responses": [{"body": "by address"}]},
                   {"path": "/file", "responses": [{"body_file": ")" + file.string() + R"("}]}],
        "sequence": [{"body": "first"}, {"body": "second"}]})");
    const auto c = client();
    const std::string port = std::to_string(service.port());
    // The same path answers differently by the Host name: localhost versus the address.
    EXPECT_EQ(c.send(get("https://localhost:" + port + "/r"))->body.view(), "by name");
    EXPECT_EQ(c.send(get("https://127.0.0.1:" + port + "/r"))->body.view(), "by address");
    EXPECT_EQ(c.send(get(service.base_url() + "/file"))->body.view(), testing::test_ca().ca_pem);
    // A path no route matches takes the sequence in order, and the last entry keeps repeating once
    // reached.
    EXPECT_EQ(c.send(get(service.base_url() + "/other"))->body.view(), "first");
    EXPECT_EQ(c.send(get(service.base_url() + "/other"))->body.view(), "second");
    EXPECT_EQ(c.send(get(service.base_url() + "/other"))->body.view(), "second");
}

TEST(HttpsClient, EnforcesTheCallersBodyCap) {
    auto service = start(R"({"routes": [
        {"path": "/declared", "responses": [{"body_repeat": {"text": "x", "count": 1001}}]},
        {"path": "/streamed", "responses": [{"content_length": false, "body_repeat": {"text": "x", "count": 1001}}]},
        {"path": "/fits", "responses": [{"body_repeat": {"text": "x", "count": 1000}}]},
        {"path": "/declared-only", "responses": [{"content_length": 1001}]}]})");
    Settings settings;
    // Every body below is 1001 bytes except /fits, which is exactly 1000 and must pass, so a body
    // equal to the limit is allowed.
    settings.body_limit = 1000;
    const auto c = client(settings);
    EXPECT_EQ(c.send(get(service.base_url() + "/declared")).error().kind, ErrorKind::body_too_large);
    // The declared length alone fails a body that is to be read; a body left unread is not capped.
    EXPECT_EQ(c.send(get(service.base_url() + "/declared-only")).error().kind, ErrorKind::body_too_large);
    Request unread = get(service.base_url() + "/declared-only");
    // Returning false from on_head leaves the body unread.
    unread.on_head = [](const Response&) { return false; };
    EXPECT_TRUE(c.send(unread));
    // Without a declared length, the cap is found while reading.
    EXPECT_EQ(c.send(get(service.base_url() + "/streamed")).error().kind, ErrorKind::body_too_large);
    EXPECT_TRUE(c.send(get(service.base_url() + "/fits")));
}

TEST(HttpsClient, TotalLimitCoversTheHeadAndTheWholeBody) {
    auto service = start(R"({"routes": [
        {"path": "/before-head", "responses": [{"stall": "before_head"}]},
        {"path": "/after-head", "responses": [{"stall": "after_head", "body": "never sent"}]},
        {"path": "/mid-body", "responses": [{"stall": "mid_body", "body": "half of this"}]},
        {"path": "/cut", "responses": [{"close": true}]}]})");
    Settings settings;
    // Each stall leaves the service silent at a different point. The limit must hold before the
    // head, between head and body, and inside the body.
    settings.total_limit = 300ms;
    const auto c = client(settings);
    for (std::string_view path : {"/before-head", "/after-head", "/mid-body"}) {
        SCOPED_TRACE(path);
        const auto answer = c.send(get(service.base_url() + std::string{path}));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, ErrorKind::timeout);
    }
    // The closed connection must read as a receive failure, not as the limit running out while a
    // loaded machine is still shaking hands: give that call its own generous limit.
    const auto cut = client().send(get(service.base_url() + "/cut"));
    ASSERT_FALSE(cut);
    // A connection closed without an answer is a receive error.
    EXPECT_EQ(cut.error().kind, ErrorKind::receive);
}

TEST(HttpsClient, LeavesTheBodyUnreadWhenTheHeadSaysSo) {
    auto service = start(R"({"default": {"status": 200, "stall": "mid_body", "body": "never finished",
                                         "headers": [["X-Answer", "head"]]}})");
    Settings settings;
    settings.total_limit = 60s;  // the stalled body would run into it if it were read
    Request request = get(service.base_url() + "/");
    std::optional<std::string> seen;
    // Records a header from the head, then answers false to leave the stalled body unread.
    request.on_head = [&](const Response& head) {
        seen = std::string{head.header("X-Answer").value_or("")};
        return false;
    };
    // Success, with the status kept and the body empty, shows the stalled body was never waited
    // for.
    const auto answer = client(settings).send(request);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(seen, "head");
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body.empty());
}

TEST(HttpsClient, AsyncCallsShareOneThread) {
    auto service = start(R"({"routes": [{"path": "/hold", "responses": [{"stall": "before_head"}]},
                                        {"path": "/quick", "responses": [{"body": "quick"}]}]})");
    Settings settings;
    settings.total_limit = 60s;
    const auto c = client(settings);
    // A concurrency hint of one and a single run() call: both coroutines share this thread.
    boost::asio::io_context context{1};
    bool held_finished = false;
    std::optional<std::expected<Response, Error>> quick;
    boost::asio::co_spawn(context, [&]() -> boost::asio::awaitable<void> {
        // Stalls before the head and, with the 60 s limit, never completes during the test.
        co_await async_send(c, get(service.base_url() + "/hold"));
        held_finished = true;
    }, boost::asio::detached);
    boost::asio::co_spawn(context, [&]() -> boost::asio::awaitable<void> {
        // "localhost" goes through name resolution, which must not block the thread either.
        quick = co_await async_send(c, get("https://localhost:" + std::to_string(service.port()) + "/quick"));
        // Stopping the context ends run() while the held call is still waiting, which is why
        // held_finished stays false.
        context.stop();
    }, boost::asio::detached);
    context.run();
    ASSERT_TRUE(quick);
    ASSERT_TRUE(*quick) << quick->error().text;
    EXPECT_EQ((*quick)->body.view(), "quick");
    // The quick answer arriving while the held call is stuck shows that async_send does not block
    // the thread.
    EXPECT_FALSE(held_finished);
}

// A listening socket that never accepts: the kernel completes the TCP handshake, nobody answers
// the TLS one.
class SilentListener {
public:
    // Binds loopback with port 0, so the kernel picks a free port, and reads the port back with
    // getsockname.
    SilentListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Uses a backlog of 4. Accept is never called, so the client's connection waits in the
        // backlog.
        if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_.get(), 4) != 0 || getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
    }
    std::uint16_t port() const { return port_; }
    // Closing the socket leaves the port with no listener, so a later connect is refused.
    void stop() { fd_.reset(); }

private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};

TEST(HttpsClient, ConnectLimitCoversTheTlsHandshake) {
    SilentListener listener;
    Settings settings;
    settings.connect_limit = 200ms;
    // The long total limit makes sure the timeout comes from connect_limit, which must cover the
    // TLS handshake, not only TCP.
    settings.total_limit = 60s;
    const auto answer = client(settings).send(get("https://127.0.0.1:" + std::to_string(listener.port()) + "/"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::timeout);

    listener.stop();  // now nothing listens on that port
    const auto refused = client(settings).send(get("https://127.0.0.1:" + std::to_string(listener.port()) + "/"));
    ASSERT_FALSE(refused);
    // A refused connection is a connect error, not a timeout.
    EXPECT_EQ(refused.error().kind, ErrorKind::connect);
}

TEST(HttpsClient, RefusesBadRequestsBeforeConnecting) {
    auto service = start(R"({"default": {"body": "ok"}})");
    const auto c = client();
    struct Case {
        std::string_view name;
        std::string url;
        std::string header_name;
        std::string header_value;
        // Each case defaults to GET; one case overrides the method.
        std::string method = "GET";
    };
    const std::string base = service.base_url();
    // Each case breaks one rule: a control character in a value, a bad or reserved header name, a
    // bad method, or plain http. Others have a malformed authority: an unclosed bracket, a missing
    // host, a port above 65535, or text glued onto the address or port.
    const Case cases[] = {
        {"line feed in a value", base + "/", "Authorization", "Bearer a\nInjected: yes"},
        {"carriage return in a value", base + "/", "Authorization", "Bearer a\r"},
        {"NUL in a value", base + "/", "Authorization", std::string{"Bearer a\0b", 10}},
        {"DEL in a value", base + "/", "Authorization", "Bearer a\x7f"},
        {"space in a name", base + "/", "Bad Name", "x"},
        {"a header the client sets itself", base + "/", "Host", "evil.test"},
        {"method with a space", base + "/", "X", "x", "GET /other"},
        {"plain http", "http://127.0.0.1:" + std::to_string(service.port()) + "/", "X", "x"},
        {"not a URL", "https://[::1/", "X", "x"},
        {"no host", "https:///path", "X", "x"},
        {"port out of range", "https://127.0.0.1:70000/", "X", "x"},
        {"name that begins with the address", "https://127.0.0.1.localhost:" + std::to_string(service.port()) + "/", "X", "x"},
        {"text after the port", "https://127.0.0.1:" + std::to_string(service.port()) + ".example.com/", "X", "x"},
    };
    // Named c_ so the client c stays in scope.
    for (const auto& c_ : cases) {
        SCOPED_TRACE(c_.name);
        Request request = get(c_.url);
        request.method = c_.method;
        request.headers.push_back({c_.header_name, secret(c_.header_value)});
        const auto answer = c.send(request);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, ErrorKind::invalid_request);
    }
    // None of the bad requests may reach the service: it saw no connection at all.
    EXPECT_EQ(service.connections(), 0U);
}

TEST(HttpsClient, RefusesAnExtraAnchorThatIsNoCertificate) {
    Settings settings;
    settings.extra_trust_anchor_pem = "not a certificate";
    // Creation fails when the extra anchor holds no certificate.
    EXPECT_FALSE(Client::create(settings));
}

}  // namespace
}  // namespace korvelant::core::https

namespace korvelant::core::https {
namespace {

TEST(UrlText, TheAuthorityEndsWhereItIsWrittenToEnd) {
    struct Case {
        std::string_view url;
        bool clean;
    };
    // An authority is clean when the host, with an optional port, ends at '/', '?', '#' or the end
    // of the text. Text glued after an address or a port, a second colon, or a non-numeric port is
    // not clean. "https:h.example" has no authority and counts as clean.
    constexpr Case cases[] = {
        {"https://127.0.0.1.example.com", false},
        {"https://127.0.0.1:443.example.com", false},
        {"https://127.0.0.1.example.com:443", false},
        {"https://[::1].example.com/", false},
        {"https://h.example:443:1/", false},
        {"https://h.example:x/a", false},
        {"https://user@h.example:1.x", false},
        {"//127.0.0.1.example.com/x", false},
        {"https://h.example/", true},
        {"https://h.example?q", true},
        {"https://h.example#f", true},
        {"https://h.example", true},
        {"https://127.0.0.1:443/a", true},
        {"https://[::1]", true},
        {"//h.example/x", true},
        {"/relative.path", true},
        {"https:h.example", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(authority_ends_cleanly(c.url), c.clean);
        // Every unclean URL must also be refused by url_origin and normalised_url.
        if (!c.clean) {
            EXPECT_FALSE(url_origin(c.url).has_value());
            EXPECT_EQ(normalised_url(c.url), std::nullopt);
        }
    }
}

TEST(UrlText, NormalisesSchemeHostPortAndEmptyPathOnly) {
    struct Case {
        std::string_view url;
        std::optional<std::string_view> normalised;
    };
    // Scheme and host go to lower case, and a default port (443 for https, 80 for http) or an
    // empty port is dropped. An empty path becomes '/', and an IPv6 address takes its shortest
    // form. Path, query, fragment, user part and percent escapes keep their case. Port 0, a
    // relative URL and plain text give nothing.
    constexpr Case cases[] = {
        {"https://api.korvelant.app/v1/tunnel/lease", "https://api.korvelant.app/v1/tunnel/lease"},
        {"HTTPS://API.Korvelant.APP:443/v1/Tunnel", "https://api.korvelant.app/v1/Tunnel"},
        {"https://localhost:18443/v1/tunnel/lease", "https://localhost:18443/v1/tunnel/lease"},
        {"https://api.korvelant.app", "https://api.korvelant.app/"},
        {"https://api.korvelant.app:/x", "https://api.korvelant.app/x"},
        {"http://127.0.0.1:80/a?b=C#d", "http://127.0.0.1/a?b=C#d"},
        {"https://[0:0::1]:8443/", "https://[::1]:8443/"},
        {"https://user@host.example/%7e", "https://user@host.example/%7e"},
        {"https://host.example:0/", std::nullopt},
        {"/relative", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto normalised = normalised_url(c.url);
        // Asserting presence first keeps the dereference below from touching an empty optional.
        ASSERT_EQ(normalised.has_value(), c.normalised.has_value());
        if (normalised) {
            EXPECT_EQ(*normalised, *c.normalised);
        }
    }
}

}  // namespace
}  // namespace korvelant::core::https
