// The pure rules of the connection upkeep: the tick rule, the check's due time, what counts as a
// verified tunnel, the failure mapping and the report's bytes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include "korvelant/runtime/controller/connection_upkeep.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/controller/runtime_loop.hpp"
#include "korvelant/runtime/controller/tunnel_failure.hpp"
#include "korvelant/testing/asio_test_support.hpp"
#include "scripted_tunnel.hpp"

namespace korvelant::runtime::controller_test {
namespace {

using namespace std::chrono_literals;
using protocol::EngineDiagnostic;
using protocol::RedactedEngineMessage;
using protocol::StartupFailure;
using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

// One hour past the clock's epoch, so rows below can subtract up to 60 s and still land after the
// epoch.
const Instant k_start{std::chrono::hours{1}};

TEST(TickRule, OnePeriodApartAndALateTickPushesTheNextOne) {
    struct Case {
        std::string_view name;
        Instant deadline;
        Instant taken;
        Instant next;
    };
    // In every row the result is taken plus the period. For example, deadline 8 s and taken 29 s
    // give 33 s, not 12 s, so a late tick moves the schedule instead of firing a burst of missed
    // ticks.
    const Case cases[] = {
        {"on time", k_start, k_start, k_start + 4s},
        {"on time again", k_start + 4s, k_start + 4s, k_start + 8s},
        {"late by a long upkeep", k_start + 8s, k_start + 29s, k_start + 33s},
        {"late by a millisecond", k_start, k_start + 1ms, k_start + 4001ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(next_tick_deadline(c.deadline, c.taken, 4000ms), c.next);
    }
}

TEST(ConnectionCheck, DueWhenForcedNeverMadeOrAWholeMinuteOld) {
    struct Case {
        std::string_view name;
        bool force;
        std::optional<Instant> checked_at;
        bool due;
    };
    // The age boundary is inclusive at 60 s: 59.999 s is not due, while 60 s is. force makes a
    // check due even right after one.
    const Case cases[] = {
        {"never checked", false, std::nullopt, true},
        {"59 s ago", false, k_start - 59s, false},
        {"59.999 s ago", false, k_start - 59999ms, false},
        {"60 s ago", false, k_start - 60s, true},
        {"forced right after a check", true, k_start, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connection_check_due(c.force, c.checked_at, k_start), c.due);
    }
}

TEST(TunnelVerified, OnlyAWholeVerifiedStatusWithALeaseExpiry) {
    using Change = void (*)(protocol::TunnelStatus&);
    struct Case {
        std::string_view name;
        Change change;
        std::optional<TunnelError> failure;  // none: verified
    };
    // A status that is only incomplete, with no failure reported, is described as a bare network
    // error.
    const TunnelError network = TunnelError::of(TunnelFailureKind::network);
    const Case cases[] = {
        {"verified", [](protocol::TunnelStatus&) {}, std::nullopt},
        {"not ready", [](protocol::TunnelStatus& s) { s.ready = false; }, network},
        {"tcp unverified", [](protocol::TunnelStatus& s) { s.tcp_verified = false; }, network},
        {"udp unverified", [](protocol::TunnelStatus& s) { s.udp_verified = false; }, network},
        {"ready without lease expiry", [](protocol::TunnelStatus& s) { s.lease_expires_at.reset(); }, network},
        {"a reported failure",
         [](protocol::TunnelStatus& s) {
             // A reported failure kind replaces the generic network error.
             s.ready = false;
             s.failure = TunnelFailureKind::expired;
         },
         TunnelError::of(TunnelFailureKind::expired)},
        {"a failure with its detail",
         [](protocol::TunnelStatus& s) {
             s.failure = TunnelFailureKind::engine;
             // When a failure detail is present, it is returned whole, with stage and exit code,
             // rather than a bare error of the kind.
             s.failure_detail = TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_exit).with_exit_code(3);
         },
         TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_exit).with_exit_code(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto status = usable_tunnel_status();
        c.change(status);
        EXPECT_EQ(tunnel_is_verified(status), !c.failure.has_value());
        if (c.failure) {
            EXPECT_EQ(verification_failure(status), *c.failure);
        }
    }
}

// Only the error_code of map_tunnel_failure is compared here; the sentences are checked in the
// next test.
TEST(TunnelFailureMapping, FirstMatchingRowWins) {
    using K = TunnelFailureKind;
    using S = TunnelStage;
    struct Case {
        K kind;
        std::optional<S> stage;
        std::optional<std::uint32_t> code;
        std::string_view error_code;
    };
    // Kind decides first: protocol maps to unreachable even at engine_verify with code 226. For
    // engine, codes 226 and 225 mean blocked at verify or read, but unreachable at engine_start.
    // Codes 32 and 5 mean busy at repair or read, but integrity at verify. For permission,
    // gui_privilege with code 5 means elevated desktop. engine_repair and request_create have
    // their own rows, and other stages fall back to tunnel_permission. Network at engine_repair
    // gets its own code.
    const Case cases[] = {
        {K::permission, S::gui_privilege, 5, "tunnel_elevated_desktop"},
        {K::permission, std::nullopt, std::nullopt, "tunnel_permission"},
        {K::permission, S::elevation_cancelled, std::nullopt, "tunnel_permission"},
        {K::permission, S::approval_timeout, std::nullopt, "tunnel_permission"},
        {K::permission, S::engine_repair, std::nullopt, "tunnel_engine_reinstall_required"},
        {K::permission, S::request_create, std::nullopt, "tunnel_setup_rejected"},
        {K::protocol, std::nullopt, std::nullopt, "tunnel_unreachable"},
        {K::protocol, S::engine_verify, 226, "tunnel_unreachable"},
        {K::engine, S::engine_verify, 226, "tunnel_engine_blocked"},
        {K::engine, S::engine_read, 225, "tunnel_engine_blocked"},
        {K::engine, S::engine_repair, 32, "tunnel_engine_busy"},
        {K::engine, S::engine_read, 5, "tunnel_engine_busy"},
        {K::engine, S::engine_verify, 32, "tunnel_engine_integrity"},
        {K::engine, S::engine_verify, 5, "tunnel_engine_integrity"},
        {K::engine, S::engine_read, std::nullopt, "tunnel_engine_integrity"},
        {K::engine, S::engine_repair, 2, "tunnel_engine_integrity"},
        {K::engine, S::engine_start, 225, "tunnel_unreachable"},
        {K::engine, std::nullopt, std::nullopt, "tunnel_unreachable"},
        {K::entitlement, std::nullopt, std::nullopt, "tunnel_access_denied"},
        {K::expired, S::helper_callback, std::nullopt, "tunnel_access_denied"},
        {K::network, S::engine_repair, std::nullopt, "tunnel_engine_repair_network"},
        {K::network, std::nullopt, std::nullopt, "tunnel_unreachable"},
        {K::network, S::engine_start, std::nullopt, "tunnel_unreachable"},
        {K::startup_timeout, S::engine_start, std::nullopt, "tunnel_start_timeout"},
        {K::unavailable, std::nullopt, std::nullopt, "tunnel_unavailable"},
    };
    for (const auto& c : cases) {
        TunnelError error = TunnelError::of(c.kind);
        error.stage = c.stage;
        error.native_code = c.code;
        // The trace prints the error as JSON so a failing row can be identified.
        SCOPED_TRACE(protocol::to_json(error));
        EXPECT_EQ(map_tunnel_failure(error).error_code, c.error_code);
    }
}

TEST(TunnelFailureMapping, SentencesOfTheRows) {
    using K = TunnelFailureKind;
    const auto sentence = [](TunnelError e) { return map_tunnel_failure(e).sentence; };
    EXPECT_EQ(sentence(TunnelError::of(K::protocol)),
              "A conexão não está disponível. Use Verificar conexão para tentar novamente.");
    // An engine exit and a network error reuse the protocol sentence word for word.
    EXPECT_EQ(sentence(TunnelError::of(K::engine, TunnelStage::engine_exit)), sentence(TunnelError::of(K::protocol)));
    EXPECT_EQ(sentence(TunnelError::of(K::network)), sentence(TunnelError::of(K::protocol)));
    EXPECT_EQ(sentence(TunnelError::of(K::expired)),
              "O acesso ao túnel foi recusado ou expirou. Use Verificar conexão para tentar novamente.");
    EXPECT_EQ(sentence(TunnelError::of(K::permission)),
              "Autorize a configuração de rede. Use Verificar conexão para tentar novamente.");
    EXPECT_EQ(sentence(TunnelError::of(K::startup_timeout)),
              "A configuração de rede não terminou. Use Verificar conexão para tentar novamente.");
}

TEST(NetworkFailureReport, SortedPrettyJsonWithNullsAndOptionalMembers) {
    // The report has sorted keys and two-space indent, with no trailing newline. stage and
    // native_code are always present, as null when unset, while exit_code and engine_diagnostic
    // appear only when set.
    EXPECT_EQ(network_failure_report(TunnelError::of(TunnelFailureKind::network), "1.2.3"),
              "{\n"
              "  \"app_version\": \"1.2.3\",\n"
              "  \"error\": {\n"
              "    \"kind\": \"network\",\n"
              "    \"native_code\": null,\n"
              "    \"stage\": null\n"
              "  },\n"
              "  \"schema\": 1\n"
              "}");

    // A diagnostic with its failure, native code and message all set.
    EngineDiagnostic diagnostic{StartupFailure::configure_routes, 87, RedactedEngineMessage::fixed("rota recusada")};
    const auto full = TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_start)
                          .with_native_code(225)
                          .with_exit_code(1)
                          .with_diagnostic(diagnostic);
    EXPECT_EQ(network_failure_report(full, "1.0.0"),
              "{\n"
              "  \"app_version\": \"1.0.0\",\n"
              "  \"error\": {\n"
              "    \"engine_diagnostic\": {\n"
              "      \"failure\": \"configure_routes\",\n"
              "      \"native_code\": 87,\n"
              "      \"startup_message\": \"rota recusada\"\n"
              "    },\n"
              "    \"exit_code\": 1,\n"
              "    \"kind\": \"engine\",\n"
              "    \"native_code\": 225,\n"
              "    \"stage\": \"engine_start\"\n"
              "  },\n"
              "  \"schema\": 1\n"
              "}");

    // With the diagnostic's code and message removed, its native_code still prints as null, but
    // startup_message is left out entirely.
    diagnostic.native_code.reset();
    diagnostic.startup_message.reset();
    EXPECT_EQ(network_failure_report(TunnelError::of(TunnelFailureKind::engine).with_diagnostic(diagnostic), "1.0.0"),
              "{\n"
              "  \"app_version\": \"1.0.0\",\n"
              "  \"error\": {\n"
              "    \"engine_diagnostic\": {\n"
              "      \"failure\": \"configure_routes\",\n"
              "      \"native_code\": null\n"
              "    },\n"
              "    \"kind\": \"engine\",\n"
              "    \"native_code\": null,\n"
              "    \"stage\": null\n"
              "  },\n"
              "  \"schema\": 1\n"
              "}");
}

// The program's own options start real sessions: the start refuses to run as root, and otherwise
// checks its limits before anything else, where a client that is never available would answer
// `unavailable`.
TEST(ProductionOptions, StartSessionsThroughTheTunnelClient) {
    boost::asio::thread_pool pool{1};
    const auto options = production_controller_options(pool.get_executor(), protocol::production_profile());
    testing::run([&]() -> boost::asio::awaitable<void> {
        // launch_limit is zero. A non-root run is expected back as a protocol error, while a root
        // run is refused with permission at gui_privilege.
        TunnelSettings settings{.api_base_url = "https://api.example.test", .launch_limit = 0s, .start_limit = 60s};
        core::SecretString token{"device"};
        RepairProgress progress;
        auto started = co_await options.tunnel->start_tunnel_session(std::move(settings), std::move(token), std::move(progress));
        EXPECT_FALSE(started.has_value());
        // If a session did come back, error() cannot be read, so the coroutine ends here.
        if (started) co_return;
        // The outcome depends on the effective user id of the test process.
        if (::geteuid() == 0) {
            EXPECT_EQ(started.error(), TunnelError::of(TunnelFailureKind::permission, TunnelStage::gui_privilege));
        } else {
            EXPECT_EQ(started.error().kind, TunnelFailureKind::protocol);
        }
    });
    // Waits for any work still queued on the one-thread pool before the test ends.
    pool.join();
}

}  // namespace
}  // namespace korvelant::runtime::controller_test
