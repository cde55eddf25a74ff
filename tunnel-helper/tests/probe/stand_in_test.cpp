// Runs as root under scripts/with-netns, where only loopback exists and nothing leaves the machine:
// the stand-in engine built beside the test-profile helper is staged below /run/korvelant-network, on
// a fresh tmpfs mounted noexec as Debian mounts /run (in this test's own mount namespace), started
// through EngineProcess as the supervisor starts the engine, and probed with the test profile's CA as
// the extra anchor.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvelant/core/async.hpp"
#include "korvelant/core/crypto.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/helper/engine/engine_config.hpp"
#include "korvelant/helper/engine/process.hpp"
#include "korvelant/helper/platform/routes.hpp"
#include "korvelant/helper/probe/probes.hpp"
#include "korvelant/protocol/test_profile.hpp"
#include "korvelant/helper/tunnel_interface.hpp"
#include "korvelant/testing/fixtures.hpp"
#include "korvelant/testing/tunnel_lease.hpp"

namespace korvelant::helper {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using protocol::StartupFailure;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

const fs::path k_root{std::string{k_stage_root}};
// Python's start-up on a loaded machine; a readiness wait, not a measure.
constexpr std::chrono::milliseconds k_start_limit{60000};

std::uint16_t free_port() {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor{context, asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0}};
    return acceptor.local_endpoint().port();
}

core::TunnelLeaseResponse sample_lease() { return testing::sample_tunnel_lease(); }

std::expected<void, TunnelError> probe(const core::SecretString& password, std::uint16_t port,
                                       const ProbeSettings& settings) {
    asio::io_context context{1};
    std::expected<void, TunnelError> outcome;
    asio::co_spawn(context, run_tunnel_probes(password, port, settings),
                   [&](std::exception_ptr error, std::expected<void, TunnelError> result) {
                       if (error) std::rethrow_exception(error);
                       outcome = std::move(result);
                   });
    context.run();
    return outcome;
}

std::string describe(const std::expected<void, TunnelError>& outcome) {
    return outcome ? "verified" : protocol::to_json(outcome.error());
}

// What a failed probe run gives: {network, engine_start, code} with the step's label.
std::string failure(ProbeStep step, std::optional<std::uint32_t> code = std::nullopt) {
    const protocol::EngineDiagnostic diagnostic{StartupFailure::wireguard, code,
                                                protocol::RedactedEngineMessage::fixed(probe_step_label(step))};
    return protocol::to_json(TunnelError{TunnelFailureKind::network, TunnelStage::engine_start, code, std::nullopt, diagnostic});
}

// How far a raw client of the probe inbound takes TLS on its trace connection, and how it leaves.
enum class Handshake { client_hello, refused, whole };  // refused: the stand-in's certificate, by an alert
enum class Leaving { close, close_notify, reset, stay };  // stay: until the stand-in ends the connection

// A client of the probe inbound taken one step at a time, so that it can leave its trace connection
// wherever a real client might: SOCKS5 to the trace target as the helper's probe asks for it, then
// TLS over the same connection. Each step runs the client's own context until the step has
// completed, a wait for the stand-in bounded by the file's start limit.
class TraceClient {
public:
    explicit TraceClient(Handshake handshake) : socket_{context_}, stream_{socket_, tls_} {
        // The stand-in serves the trace only to a client that agrees on HTTP/1.1.
        static constexpr unsigned char k_alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_set_alpn_protos(stream_.native_handle(), k_alpn, sizeof k_alpn);
        SSL_set_tlsext_host_name(stream_.native_handle(), k_trace_host.data());
        // Nothing trusted: the client refuses any certificate and says so with an alert.
        if (handshake == Handshake::refused) stream_.set_verify_mode(asio::ssl::verify_peer);
    }
    TraceClient(const TraceClient&) = delete;
    TraceClient& operator=(const TraceClient&) = delete;
    // Operations still in flight end on the closed socket while everything they use is alive.
    ~TraceClient() {
        boost::system::error_code ignored;
        socket_.close(ignored);
        context_.restart();
        context_.poll();
    }

    // The inbound's user, then CONNECT to 1.1.1.1:443; whether the stand-in took each step.
    bool reach_trace_target(std::uint16_t port, std::string_view password) {
        const auto auth = socks_auth_request(password);
        const tcp::endpoint inbound{asio::ip::address_v4::loopback(), port};
        // The stand-in names its own end of the connection as the bound address.
        const std::array<std::uint8_t, 10> bound{0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1,
                                                 static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
        return auth && succeeded(complete([&](auto done) { socket_.async_connect(inbound, std::move(done)); })) &&
               exchange(asio::buffer(k_socks_greeting), std::array<std::uint8_t, 2>{0x05, 0x02}) &&
               exchange(asio::buffer(auth->data(), auth->size()), std::array<std::uint8_t, 2>{0x01, 0x00}) &&
               exchange(asio::buffer(k_socks_connect_request), bound);
    }

    // Only the ClientHello goes out: the client never reads the stand-in's answer to it.
    bool send_client_hello() {
        stream_.async_handshake(asio::ssl::stream_base::client, [](boost::system::error_code) {});
        context_.restart();
        return testing::wait_until([&] { return context_.poll_one() > 0; }, k_start_limit);
    }
    bool handshake() {
        return succeeded(
            complete([&](auto done) { stream_.async_handshake(asio::ssl::stream_base::client, std::move(done)); }));
    }
    bool send_head(std::string_view head) { return send(stream_, asio::buffer(head)); }

    void leave(Leaving how) {
        // TLS's own end first: the stand-in sees close_notify, then the closed connection.
        if (how == Leaving::close_notify) complete([&](auto done) { stream_.async_shutdown(std::move(done)); });
        // Closing with a zero linger resets the connection.
        if (how == Leaving::reset) socket_.set_option(tcp::socket::linger{true, 0});
        socket_.close();
    }

    // What the stand-in answered until it ended the connection; nothing while it keeps it open.
    std::optional<std::string> answer() {
        if (!complete([&](auto done) { asio::async_read(stream_, asio::dynamic_buffer(answer_), std::move(done)); })) {
            return std::nullopt;
        }
        return answer_;
    }

private:
    using tcp = asio::ip::tcp;

    // Runs the context until the operation that `start` begins has completed: its error, or nothing
    // when the stand-in left it waiting past the limit.
    template <class Start>
    std::optional<boost::system::error_code> complete(Start start) {
        auto outcome = std::make_shared<std::optional<boost::system::error_code>>();
        start([outcome](boost::system::error_code error, auto&&...) { *outcome = error; });
        context_.restart();
        const auto completed = [&] {
            context_.poll();
            return outcome->has_value();
        };
        if (!testing::wait_until(completed, k_start_limit)) return std::nullopt;
        return *outcome;
    }
    static bool succeeded(const std::optional<boost::system::error_code>& outcome) { return outcome && !*outcome; }
    template <class Stream>
    bool send(Stream& stream, asio::const_buffer bytes) {
        return succeeded(complete([&](auto done) { asio::async_write(stream, bytes, std::move(done)); }));
    }
    // Sends `request` on the plain connection and reads as many bytes as `expected` holds; whether
    // they are those.
    bool exchange(asio::const_buffer request, std::span<const std::uint8_t> expected) {
        std::vector<std::uint8_t> reply(expected.size());
        return send(socket_, request) &&
               succeeded(complete([&](auto done) { asio::async_read(socket_, asio::buffer(reply), std::move(done)); })) &&
               std::ranges::equal(reply, expected);
    }

    asio::io_context context_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    tcp::socket socket_;
    asio::ssl::stream<tcp::socket&> stream_;
    std::string answer_;
};

class StandInEngine : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        if (!testing::only_loopback_interfaces()) GTEST_SKIP() << "run under scripts/with-netns: this network is not ours";
        mount_run(MS_NOEXEC | MS_NOSUID | MS_NODEV);
        private_key_.resize(32);
        core::random_bytes(private_key_);
        std::array<std::uint8_t, 24> raw{};
        core::random_bytes(raw);
        password_ = core::base64_encode_secret(raw);
        port_ = free_port();
        settings_.extra_trust_anchor_pem = profile_.extra_trust_anchor_pem;
    }

    void TearDown() override {
        engine_.reset();
        ::umount2("/run", MNT_DETACH);
    }

    static void mount_run(unsigned long flags) {
        ::umount2("/run", MNT_DETACH);
        ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", flags, "mode=0755"), 0) << std::strerror(errno);
    }

    std::string config_text() {
        auto config = build_engine_config(sample_lease(), sample_lease().issued_at, PrivateKeyBytes{private_key_.data(), 32},
                                          k_interface_name, port_, password_.view());
        EXPECT_TRUE(config);
        auto text = serialize_engine_config(*config);
        EXPECT_TRUE(text);
        return std::string{text->view()};
    }

    // Stages the stand-in with `config` and the scenario, starts it in `mode` with its reader.
    void start(std::string_view scenario, std::string_view mode = k_run_mode, std::optional<std::string> config = {}) {
        engine_.reset();
        StageSettings stage{std::string{k_stage_root}, KORVELANT_TEST_PROFILE_DIR, profile_.engine_manifest, {}};
        auto staged = stage_engine(core::SecretString{config ? *config : config_text()}, stage);
        ASSERT_TRUE(staged) << protocol::to_json(staged.error());
        ASSERT_GE(staged->engine_image(), 0) << "the stand-in is a program and starts from its image";
        std::error_code ignored;
        fs::remove(k_root / "fake-engine.log", ignored);
        testing::write_file(k_root / "fake-engine.json", "{\"" + std::string{mode} + "\": " + std::string{scenario} + "}", 0600);
        auto child = spawn_engine(engine_command(*staged, mode));
        ASSERT_TRUE(child) << protocol::to_json(child.error());
        engine_.emplace(std::move(*staged), key_material_from_bytes(PrivateKeyBytes{private_key_.data(), 32}, password_.view()));
        engine_->record_child(std::move(*child));
        ASSERT_TRUE(spawn_engine_stderr_reader(*engine_, TunnelStage::engine_spawn));
    }

    std::string log() const { return testing::read_file(k_root / "fake-engine.log"); }
    // The reason the stand-in logged for refusing the configuration, which its error line carries
    // after the file's path.
    std::string refusal_reason() const {
        std::istringstream lines{log()};
        for (std::string line; std::getline(lines, line);) {
            const auto entry = nlohmann::json::parse(line);
            if (entry["event"] == "config_invalid") return entry["reason"];
        }
        return {};
    }
    // What the stand-in made of trace connections, one entry per verdict it logged: how far a client
    // that left got, a request exact or wrong, a refused handshake, a broken SOCKS exchange.
    std::string trace_outcome() const {
        std::string outcome;
        std::istringstream lines{log()};
        for (std::string line; std::getline(lines, line);) {
            const auto entry = nlohmann::json::parse(line);
            std::string verdict;
            if (entry["event"] == "abandoned") verdict = "abandoned " + entry["stage"].get<std::string>();
            else if (entry["event"] == "http_request") verdict = entry["exact"] ? "exact request" : "wrong request";
            else if (entry["event"] == "tls" && entry.contains("error")) verdict = "refused handshake";
            else if (entry["event"] == "socks_error") verdict = "socks error";
            else continue;
            outcome += (outcome.empty() ? "" : ", ") + verdict;
        }
        return outcome;
    }
    bool logged(std::string_view event) const {
        return log().find("\"event\": \"" + std::string{event} + "\"") != std::string::npos;
    }

    protocol::ProgramProfile profile_ = protocol::test_profile();
    core::SecretBytes private_key_;
    core::SecretString password_;
    std::uint16_t port_ = 0;
    ProbeSettings settings_;
    std::optional<EngineProcess> engine_;
};

TEST_F(StandInEngine, ProbesPassAndFailAtTheStepTheEngineBreaks) {
    struct Case {
        std::string_view name;
        std::string_view scenario;
        std::string expected;
        std::string_view ready = "listening";
    };
    const std::string verified = "verified";
    const Case cases[] = {
        {"healthy", "{}", verified},
        {"nothing listening", R"({"listen": false})", failure(ProbeStep::local_socks_connection, ECONNREFUSED), "start"},
        {"method 05 00", R"({"method_reply": "0500"})", failure(ProbeStep::socks_method)},
        {"authentication refused", R"({"auth_reply": "0101"})", failure(ProbeStep::socks_authentication)},
        {"connect 05 05", R"({"connect_reply": "05050001000000000000"})", failure(ProbeStep::tcp_connect_reply)},
        {"domain address type", R"({"address_type": "domain"})", failure(ProbeStep::tcp_connect_reply)},
        {"HTTP/2", R"({"http_status_line": "HTTP/2 200 OK"})", failure(ProbeStep::https_response)},
        {"404 passes", R"({"http_status_line": "HTTP/1.1 404 Not Found"})", verified},
        {"short head", R"({"http_raw": "HTTP/1.1 20"})", failure(ProbeStep::https_response)},
        {"relay 0.0.0.0 passes", R"({"relay": "unspecified"})", verified},
        {"foreign relay", R"({"relay": "foreign"})", failure(ProbeStep::udp_association)},
        {"relay port 0", R"({"relay": "port0"})", failure(ProbeStep::udp_association)},
        {"rcode 3", R"({"dns": {"rcode": 3}})", failure(ProbeStep::udp_dns_response)},
        {"other id", R"({"dns": {"other_id": true}})", failure(ProbeStep::udp_dns_response)},
        {"qr clear", R"({"dns": {"qr": false}})", failure(ProbeStep::udp_dns_response)},
        {"other question", R"({"dns": {"other_question": true}})", failure(ProbeStep::udp_dns_response)},
        {"no answers passes", R"({"dns": {"answers": 0}})", verified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.scenario);
        ASSERT_TRUE(testing::wait_until([&] { return logged(c.ready); }, k_start_limit)) << log();
        EXPECT_EQ(describe(probe(password_, port_, settings_)), c.expected) << log();
        EXPECT_TRUE(engine_exit_status(*engine_)) << "the engine still runs";
    }
}

// A client that goes before its request is whole has not sent a wrong request, and no trace was
// served to it: the stand-in logs how far it got, and its probe inbound answers the next probe. A
// whole wrong request is still closed unanswered, which is how it fails the probe, and a certificate
// the client refuses is still a failed handshake.
TEST_F(StandInEngine, TellsAClientThatLeftFromAWrongRequest) {
    struct Case {
        std::string_view name;
        Handshake handshake;
        std::string head;  // sent once the stand-in has the TLS session
        Leaving leaving;
        std::string_view outcome;
    };
    const std::string part = "GET /cdn-cgi/trace HTTP/1.1\r\nHost: one";
    // Past the stand-in's 4096-byte bound on a head, with no blank line anywhere.
    std::string endless = part;
    endless.resize(5000, 'a');
    const Case cases[] = {
        {"closed during the handshake", Handshake::client_hello, "", Leaving::close, "abandoned handshake"},
        {"reset during the handshake", Handshake::client_hello, "", Leaving::reset, "abandoned handshake"},
        {"closed right after the handshake", Handshake::whole, "", Leaving::close, "abandoned request"},
        {"closed partway through the head", Handshake::whole, part, Leaving::close, "abandoned request"},
        {"TLS ended partway through the head", Handshake::whole, part, Leaving::close_notify, "abandoned request"},
        {"reset partway through the head", Handshake::whole, part, Leaving::reset, "abandoned request"},
        {"certificate refused", Handshake::refused, "", Leaving::close, "refused handshake"},
        {"a whole wrong head", Handshake::whole, "GET / HTTP/1.1\r\nHost: one.one.one.one\r\n\r\n", Leaving::stay,
         "wrong request"},
        {"a head past the bound with no end", Handshake::whole, endless, Leaving::stay, "wrong request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start("{}");
        ASSERT_TRUE(testing::wait_until([&] { return logged("listening"); }, k_start_limit)) << log();
        {
            TraceClient client{c.handshake};
            ASSERT_TRUE(client.reach_trace_target(port_, password_.view())) << log();
            if (c.handshake == Handshake::client_hello) {
                ASSERT_TRUE(client.send_client_hello());
            } else {
                ASSERT_EQ(client.handshake(), c.handshake == Handshake::whole) << log();
            }
            // The stand-in's side of the handshake is whole once it logs the protocol agreed on; a
            // client gone before then is gone during the handshake.
            if (c.handshake == Handshake::whole) {
                const auto agreed = [&] { return log().find("\"alpn\": \"http/1.1\"") != std::string::npos; };
                ASSERT_TRUE(testing::wait_until(agreed, k_start_limit)) << log();
            }
            if (!c.head.empty()) {
                ASSERT_TRUE(client.send_head(c.head)) << log();
            }
            if (c.leaving == Leaving::stay) {
                EXPECT_EQ(client.answer(), std::optional<std::string>{""}) << "closed, and unanswered";
            } else {
                client.leave(c.leaving);
            }
        }
        ASSERT_TRUE(testing::wait_until([&] { return !trace_outcome().empty(); }, k_start_limit)) << log();
        EXPECT_EQ(trace_outcome(), c.outcome) << log();
        EXPECT_EQ(describe(probe(password_, port_, settings_)), "verified") << log();
    }
}

TEST_F(StandInEngine, StartsLikeTheEngineWithNothingInherited) {
    start("{}");
    ASSERT_TRUE(testing::wait_until([&] { return logged("listening"); }, k_start_limit)) << log();
    const std::string text = log();
    EXPECT_NE(text.find("\"fds\": [0, 1, 2]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"environ\": []"), std::string::npos) << text;
    EXPECT_NE(text.find("\"sigblk\": \"0000000000000000\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"argv\": [\"" + engine_->staged().engine_path() + "\", \"run\", \"-c\""), std::string::npos) << text;
    EXPECT_TRUE(stop_engine(*engine_));
    EXPECT_TRUE(logged("sigterm"));
}

// A killed helper's threads hand the engine the parent-death signal one by one as they end: a burst
// of SIGTERMs, some landing while an earlier one is still being logged. The stand-in must come out
// of it whole: every log line intact, the probe inbound answering, a later SIGTERM still logged.
TEST_F(StandInEngine, OutlastsABurstOfSigterms) {
    start(R"({"ignore_sigterm": true})");
    ASSERT_TRUE(testing::wait_until([&] { return logged("listening"); }, k_start_limit)) << log();
    const pid_t pid = *engine_->pid();
    const std::string burst = testing::run_in_child([pid] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < end) ::kill(pid, SIGTERM);
        return std::to_string(::getpid());
    });

    EXPECT_EQ(describe(probe(password_, port_, settings_)), "verified") << log();
    // A SIGTERM still pending from the burst would swallow the next one, sender and all.
    const auto sigterm_pending = [pid] {
        std::istringstream status{testing::read_file("/proc/" + std::to_string(pid) + "/status")};
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("ShdPnd:")) continue;
            return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGTERM - 1))) != 0;
        }
        return true;
    };
    ASSERT_TRUE(testing::wait_until([&] { return !sigterm_pending(); }, k_start_limit));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // The senders of the logged SIGTERMs, in order; none at all once a line does not parse.
    const auto senders = [&] {
        std::vector<std::string> seen;
        std::istringstream lines{log()};
        for (std::string line; std::getline(lines, line);) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_discarded()) return std::vector<std::string>{};
            if (entry["event"] == "sigterm") seen.push_back(std::to_string(entry.value("sender", 0)));
        }
        return seen;
    };
    const std::string self = std::to_string(::getpid());
    const auto last_from_self = [&] {
        const auto seen = senders();
        return !seen.empty() && seen.back() == self;
    };
    ASSERT_TRUE(testing::wait_until(last_from_self, k_start_limit)) << log();
    const auto seen = senders();
    ASSERT_GE(seen.size(), 2U) << log();
    EXPECT_EQ(seen.front(), burst) << "the burst reached the stand-in";
    EXPECT_TRUE(engine_exit_status(*engine_)) << "the engine still runs";
}

TEST_F(StandInEngine, ScriptedExitsAndInterface) {
    start(R"({"tun": true, "exit_after_ms": 1000, "exit_code": 4, "stderr": ["FATAL[0000] start service: create adapter"]})");
    ASSERT_TRUE(testing::wait_until([&] { return logged("listening"); }, k_start_limit)) << log();
    EXPECT_FALSE(ensure_interface_absent(k_interface_name)) << "the stand-in holds a tun interface of the configured name";
    std::expected<void, TunnelError> status;
    ASSERT_TRUE(testing::wait_until([&] { return !(status = engine_exit_status(*engine_)); }));
    EXPECT_EQ(status.error().exit_code, 4U);
    ASSERT_TRUE(status.error().engine_diagnostic);
    EXPECT_EQ(status.error().engine_diagnostic->failure, StartupFailure::create_adapter);
    EXPECT_TRUE(ensure_interface_absent(k_interface_name));

    start(R"({"exit_after_ms": 200, "self_kill": true})");
    ASSERT_TRUE(testing::wait_until([&] { return !(status = engine_exit_status(*engine_)); }));
    EXPECT_EQ(status.error().stage, TunnelStage::engine_exit);
    EXPECT_FALSE(status.error().exit_code) << "a signal ended it";
}

TEST_F(StandInEngine, ProbesRunFromAnExecutableRunToo) {
    mount_run(MS_NOSUID | MS_NODEV);
    start("{}");
    ASSERT_TRUE(testing::wait_until([&] { return logged("listening"); }, k_start_limit)) << log();
    EXPECT_EQ(describe(probe(password_, port_, settings_)), "verified") << log();
}

TEST_F(StandInEngine, TheLimitEndsTheRunWhereItIsWithoutDescriptorsLeft) {
    // The DNS answer never comes within the run, so the limit is meant to fall in the DNS wait, with
    // both of the UDP probe's sockets open. On a machine busy enough the TCP probe may still run
    // when it falls: the run then names that step, and only once the stand-in has had the query
    // must it name the DNS wait.
    start(R"({"dns": {"delay_ms": 120000}})");
    ASSERT_TRUE(testing::wait_until([&] { return logged("listening"); }, k_start_limit)) << log();
    const auto count = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const std::size_t before = count();
    ProbeSettings limited = settings_;
    limited.limit = std::chrono::milliseconds(10000);
    const std::string outcome = describe(probe(password_, port_, limited));
    if (logged("dns_query")) {
        EXPECT_EQ(outcome, failure(ProbeStep::udp_dns_response)) << log();
    } else {
        std::vector<std::string> steps;
        for (auto step = 0; step <= static_cast<int>(ProbeStep::udp_dns_response); ++step) {
            steps.push_back(failure(static_cast<ProbeStep>(step)));
        }
        EXPECT_NE(std::find(steps.begin(), steps.end(), outcome), steps.end()) << outcome << '\n' << log();
    }
    EXPECT_EQ(count(), before);

    std::optional<std::optional<std::expected<void, TunnelError>>> cancelled;
    {
        asio::io_context context{1};
        asio::co_spawn(context,
                       core::with_deadline(run_tunnel_probes(password_, port_, settings_), std::chrono::milliseconds(1000)),
                       [&](std::exception_ptr error, std::optional<std::expected<void, TunnelError>> result) {
                           if (error) std::rethrow_exception(error);
                           cancelled = std::move(result);
                       });
        context.run();
    }
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled) << "the outer limit came first";
    EXPECT_EQ(count(), before);
}

TEST_F(StandInEngine, CheckAcceptsTheWrittenConfigurationAndRefusesAMutatedOne) {
    start("{}", k_check_mode);
    auto status = std::expected<void, TunnelError>{};
    ASSERT_TRUE(testing::wait_until([&] { return !(status = engine_exit_status(*engine_)); }));
    EXPECT_EQ(status.error().exit_code, 0U) << log();

    std::string mutated = config_text();
    const auto at = mutated.find("\"mixed\"");
    ASSERT_NE(at, std::string::npos);
    mutated.replace(at, 7, "\"system\"");
    start("{}", k_check_mode, mutated);
    ASSERT_TRUE(testing::wait_until([&] { return !(status = engine_exit_status(*engine_)); }));
    EXPECT_EQ(status.error().exit_code, 1U);
    // The engine names the file first: the helper keeps the line up to its path.
    const protocol::EngineDiagnostic refused{StartupFailure::unknown_startup, std::nullopt,
                                             protocol::RedactedEngineMessage::fixed("FATAL[0000] decode config at [PATH REDACTED]")};
    EXPECT_EQ(status.error().engine_diagnostic, refused);
    EXPECT_EQ(refusal_reason(), "inbounds[0].stack: tun stack");
}

// The stand-in refuses what the engine's decoder refuses, at the place it is wrong, and what the
// helper would never write; it accepts the helper's own file.
TEST_F(StandInEngine, CheckRefusesWhatTheEngineRefuses) {
    using Json = nlohmann::json;
    struct Case {
        std::string_view name;
        std::function<void(Json&)> change;
        std::string_view reason;  // empty: accepted
    };
    const Case cases[] = {
        {"the helper's own file", [](Json&) {}, ""},
        {"peers as an object", [](Json& c) { c["endpoints"][0]["peers"] = Json(c["endpoints"][0]["peers"][0]); },
         "endpoints[0].peers: json: cannot unmarshal object into Go value of type []option.WireGuardPeer"},
        {"users as an object", [](Json& c) { c["inbounds"][1]["users"] = Json(c["inbounds"][1]["users"][0]); },
         "inbounds[1].users: json: cannot unmarshal object into Go value of type []auth.User"},
        {"unknown key at the top", [](Json& c) { c["tunnel"] = Json::object(); },
         R"(tunnel: json: unknown field "tunnel")"},
        {"unknown key inside the tun inbound", [](Json& c) { c["inbounds"][0]["interface"] = "korvelant0"; },
         R"(inbounds[0].interface: json: unknown field "interface")"},
        {"unknown key inside the peer", [](Json& c) { c["endpoints"][0]["peers"][0]["endpoint"] = "185.1.2.3:51820"; },
         R"(endpoints[0].peers[0].endpoint: json: unknown field "endpoint")"},
        {"mtu as a string", [](Json& c) { c["inbounds"][0]["mtu"] = "1500"; },
         "inbounds[0].mtu: json: cannot unmarshal string into Go value of type uint32"},
        {"a rule's port as a string", [](Json& c) { c["route"]["rules"][1]["port"] = "53"; },
         "route.rules[1].port: json: cannot unmarshal string into Go value of type uint16"},
        {"the port-53 rule after the Discord rule",
         [](Json& c) { std::swap(c["route"]["rules"][1], c["route"]["rules"][2]); },
         "route.rules: rules in the order probe, port 53, Discord"},
    };
    const protocol::EngineDiagnostic refused{StartupFailure::unknown_startup, std::nullopt,
                                             protocol::RedactedEngineMessage::fixed("FATAL[0000] decode config at [PATH REDACTED]")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json config = Json::parse(config_text());
        c.change(config);
        // nlohmann writes compactly with sorted members, as the helper does.
        start("{}", k_check_mode, config.dump());
        auto status = std::expected<void, TunnelError>{};
        ASSERT_TRUE(testing::wait_until([&] { return !(status = engine_exit_status(*engine_)); }));
        if (c.reason.empty()) {
            EXPECT_EQ(status.error().exit_code, 0U) << log();
            continue;
        }
        EXPECT_EQ(status.error().exit_code, 1U) << log();
        EXPECT_EQ(status.error().engine_diagnostic, refused);
        EXPECT_EQ(refusal_reason(), c.reason);
    }
}

}  // namespace
}  // namespace korvelant::helper
