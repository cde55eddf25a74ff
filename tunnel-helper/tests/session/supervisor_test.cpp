/*
 * Tests the supervisor: the small pure rules it relies on, then whole bring-ups driven through
 * SupervisorRun and ScriptedCalls. The pure rules are key drawing, probe port reservation, the
 * reported lease validity, the server time implied by a lease, lease continuity and the tick
 * schedule. In each bring-up case the script decides every tunnel call's answer, and the desktop
 * body sends commands, reads events or releases held answers. The test then checks the session's
 * result, the recorded step order, how many waits were cancelled, and that every staged directory
 * is gone.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <future>

#include "../engine/engine_test_support.hpp"
#include "korvelant/core/crypto.hpp"
#include "korvelant/core/encoding.hpp"
#include "supervisor_support.hpp"

namespace korvelant::helper {
namespace {

using namespace test;
using protocol::Command;

// --- the session's secrets, port, times and lease continuity ---------------------------------------

TEST(SessionKeys, AreDrawnUnclampedWithTheirPublicKeyAndAPassword) {
    // The flag is set when any key misses the clamped pattern. The pattern is the first byte's low
    // three bits clear and the last byte's top two bits equal to 01. A random key matches by
    // chance with odds of 1/8 × 1/4 = 1/32, so all 16 matching (1/32 to the 16th) would show the
    // keys are clamped before being stored.
    bool some_key_unclamped = false;
    for (int i = 0; i < 16; ++i) {
        const SessionKeys keys = make_session_keys();
        ASSERT_EQ(keys.private_key.size(), 32U);
        const auto public_key = core::x25519_public_key(keys.private_key);
        ASSERT_TRUE(public_key);
        EXPECT_EQ(keys.public_key, core::base64_encode(*public_key));
        // 32 key bytes encode in 11 base64 groups of 4 characters, giving 44 characters with one
        // padding sign. request_tunnel_lease in the script checks the same size.
        EXPECT_EQ(keys.public_key.size(), 44U);
        EXPECT_EQ(keys.probe_password.view().size(), 32U);
        const auto password = core::base64_decode(keys.probe_password.view());
        ASSERT_TRUE(password);
        // 24 random bytes fill exactly 8 base64 groups, so the password is 32 characters with no
        // padding, the size run_tunnel_probes checks.
        EXPECT_EQ(password->size(), 24U);
        // The key is kept as drawn; clamping is the multiplication's business.
        const std::uint8_t first = keys.private_key.front();
        const std::uint8_t last = keys.private_key.back();
        if ((first & 7) != 0 || (last & 0xC0) != 0x40) some_key_unclamped = true;
    }
    EXPECT_TRUE(some_key_unclamped);
}

TEST(ProbePort, IsFreeAgainAtOnce) {
    // reserve_probe_port only picks a port number. The bind below proves nothing still holds it.
    const auto port = reserve_probe_port();
    ASSERT_TRUE(port) << protocol::to_json(port.error());
    EXPECT_NE(*port, 0);
    // Nothing holds it: a listener binds it at once, as the engine's probe inbound will.
    const core::UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_TRUE(listener);
    const int on = 1;
    // SO_REUSEADDR keeps a closed socket of the reservation from failing the bind, so the bind
    // fails only while something still holds the port open.
    ASSERT_EQ(::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(*port);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

TEST(LeaseValidity, IsWholeMillisecondsToTheDeadlineCapped) {
    // Now is set an hour past the clock's zero, so the negative remainder below stays a valid time
    // point.
    const MonoClock::time_point now{1h};
    struct Case {
        std::chrono::nanoseconds left;
        std::uint64_t ms;
    };
    // Time left is floored to whole milliseconds and capped at 600000. For example, 299999 ms plus
    // 999 µs gives 299999, 999 µs gives 0, and 900 s gives the cap. A deadline already passed
    // gives 0.
    const Case cases[] = {
        {900s, 600000}, {600001ms, 600000}, {600000ms, 600000}, {299999ms + 999us, 299999},
        {1ms, 1},       {999us, 0},         {0ms, 0},           {-5s, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(lease_valid_for_ms(now + c.left, now), c.ms);
    }
}

TEST(LeaseServerNow, IsTheExpiryLessTheTimeLeft) {
    const MonoClock::time_point now{1h};
    const auto fields = lease_fields();
    // The lease's expiry minus the time left on the monotonic clock: 30 s left gives an expiry 30
    // s earlier, and sub-second remainders such as 1500 ms are kept whole.
    EXPECT_EQ(lease_server_now(lease_from(now, 30s, 1h), now), *fields.expires_at.plus_seconds(-30));
    EXPECT_EQ(lease_server_now(lease_from(now, 1500ms, 1h), now), *fields.expires_at.plus(-1500ms));
    // A deadline that has passed leaves nothing to take off.
    EXPECT_EQ(lease_server_now(lease_from(now, -10s, 1h), now), fields.expires_at);
    // A remainder the date cannot take (before year 0) counts as none.
    auto early = lease_fields();
    // An expiry ten seconds into year 0 minus the 20 s left would fall before year 0.
    // lease_server_now then returns the expiry itself.
    early.expires_at = *core::UtcTime::from_civil(0, 1, 1, 0, 0, 10);
    EXPECT_EQ(lease_server_now(lease_from(now, 20s, 1h, early), now), early.expires_at);
}

TEST(RenewedLease, ContinuesTheCurrentOneOnlyWithTheSameValues) {
    const auto current = lease_fields();
    struct Case {
        std::string_view name;
        std::function<void(core::TunnelLeaseResponse&)> change;
        bool continues;
    };
    // A renewal continues the lease only when device, both addresses, endpoint and peer key are
    // equal and neither time moved earlier. The "IPv6 written out" case expects an equal address
    // in another spelling to continue, so addresses are compared as values. A shift of even 1 ns
    // earlier in either time breaks continuity.
    const Case cases[] = {
        {"the same lease", [](auto&) {}, true},
        {"later times", [](auto& l) { l.issued_at = *l.issued_at.plus_seconds(240); l.expires_at = *l.expires_at.plus_seconds(240); }, true},
        {"IPv6 written out", [](auto& l) { l.ipv6 = *core::parse_ipv6("FD42:6B76:6C6E:0:0:0:0:0307"); }, true},
        {"another device", [](auto& l) { l.device_id = *core::Uuid::parse("6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a92"); }, false},
        {"another IPv4", [](auto& l) { l.ipv4 = *core::parse_ipv4("10.204.3.8"); }, false},
        {"another IPv6", [](auto& l) { l.ipv6 = *core::parse_ipv6("fd42:6b76:6c6e::308"); }, false},
        {"another endpoint address", [](auto& l) { l.server_endpoint = *core::parse_socket_address("185.1.2.4:51820"); }, false},
        {"another endpoint port", [](auto& l) { l.server_endpoint = *core::parse_socket_address("185.1.2.3:51821"); }, false},
        {"another peer key", [](auto& l) { l.server_public_key = "IiIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A="; }, false},
        {"issued earlier", [](auto& l) { l.issued_at = *l.issued_at.plus(-1ns); }, false},
        {"expiring earlier", [](auto& l) { l.expires_at = *l.expires_at.plus(-1ns); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto renewed = current;
        c.change(renewed);
        EXPECT_EQ(continues_lease(current, renewed), c.continues);
    }
}

TEST(TickSchedule, RunsMissedTicksBackToBack) {
    const std::chrono::steady_clock::time_point start{10s};
    // Each due time is the previous due time plus the period, starting at `start`.
    TickSchedule ticks{start, 250ms};
    // The first tick is due at once.
    EXPECT_EQ(ticks.due(), start);
    // A loop that was busy for a second finds four ticks due and runs them one after the other: each
    // next one is due a period after the previous was due, not after it ran.
    int due_by_then = 0;
    // The loop first passes the tick due at start, then counts those due within a second: 10.25 s,
    // 10.5 s, 10.75 s and 11 s make four. The next is due at 11.25 s.
    for (ticks.advance(); ticks.due() <= start + 1s; ticks.advance()) ++due_by_then;
    EXPECT_EQ(due_by_then, 4);
    EXPECT_EQ(ticks.due(), start + 1250ms);
}

// --- bring-up -------------------------------------------------------------------------------------

TEST(BringUp, EndsAsTheFirstOfCommandLimitAndFailureDecides) {
    // While the lease is awaited, stop or a closed channel ends the session successfully; status
    // or check is a protocol error. The bring-up limit gives startup_timeout, and a refused lease
    // or failed client is passed through unchanged. Nothing after the lease request runs in any
    // case.
    struct Case {
        std::string_view name;
        std::function<void(SupervisorRun&)> arrange;
        // Which command or close the desktop sends is set per case, and leases_given_up counts the
        // lease waits the test expects to be cancelled.
        std::optional<Command> command;  // sent while the lease is awaited; none: the channel closes
        bool close = false;
        std::expected<void, TunnelError> result;
        int leases_given_up = 1;
    };
    const Case cases[] = {
        {"stop", {}, Command::stop, false, {}},
        {"channel closed", {}, std::nullopt, true, {}},
        {"status", {}, Command::status, false, std::unexpected(TunnelError::protocol())},
        {"check", {}, Command::check, false, std::unexpected(TunnelError::protocol())},
        {"the bring-up limit", [](SupervisorRun& r) { r.limits.bring_up_limit = 30ms; }, std::nullopt, false,
         std::unexpected(failure(TunnelFailureKind::startup_timeout))},
        {"the lease refused",
         [](SupervisorRun& r) { r.calls->leases.push_back({std::unexpected(failure(TunnelFailureKind::entitlement)), {}}); },
         std::nullopt, false, std::unexpected(failure(TunnelFailureKind::entitlement)), 0},
        {"no lease client",
         [](SupervisorRun& r) { r.calls->client_failure = failure(TunnelFailureKind::network); }, std::nullopt,
         false, std::unexpected(failure(TunnelFailureKind::network)), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisorRun run;
        if (c.arrange) c.arrange(run);
        const auto result = run.run([&](Desktop& desktop) -> asio::awaitable<void> {
            if (c.command || c.close) {
                // Waiting for the first recorded step makes the command arrive while the lease is
                // awaited.
                co_await until([&] { return !run.calls->steps().empty(); });
                if (c.command) desktop.send(*c.command);
                if (c.close) desktop.commands.close();
            }
        });
        EXPECT_EQ(text(result), text(c.result));
        // Nothing of the engine was ever started, and a lease still awaited was given up.
        for (const auto& step : run.calls->steps()) EXPECT_EQ(step, "lease");
        // With no lease scripted the wait never ends on its own, so 1 shows the supervisor
        // destroyed it. A refusal is answered and a failed client never asks, so both expect 0.
        EXPECT_EQ(run.calls->cancelled_leases.load(), c.leases_given_up);
    }
}

TEST(BringUp, TheLeaseDeadlineBoundsTheEngineStart) {
    // A start that needs longer than the lease lives is the lease's end, not the bring-up limit.
    SupervisorRun run;
    // The lease lives 1 s, and the probe's release flag is never cancelled, so the start can end
    // only by the lease deadline. The 20 s bring-up limit is far off.
    run.calls->leases.push_back({lease_from(run.clock->now(), 1s, 1h), {}});
    run.calls->probes.push_back({std::unexpected(failure(TunnelFailureKind::network, TunnelStage::engine_start)),
                                 core::CancelFlag{}});
    const auto result = run.run([](Desktop&) -> asio::awaitable<void> { co_return; });
    EXPECT_EQ(text(result), text(std::unexpected(expired())));
    // The start was given up while it probed, well inside the bring-up limit.
    EXPECT_EQ(run.calls->probe_runs(), 1);
    EXPECT_EQ(run.calls->cancelled_probes.load(), 1);
    // The abandoned start released its engine: its session directory is gone.
    ASSERT_EQ(run.calls->staged_dirs().size(), 1U);
    EXPECT_FALSE(fs::exists(run.calls->staged_dirs().front()));
}

TEST(BringUp, ALeaseThatRanOutAsTheStartEndedIsExpired) {
    auto clock = std::make_shared<core::ManualClock>();
    // On the manual clock time moves only when the test advances it. That lets the probes pass at
    // exactly the lease deadline.
    SupervisorRun run{clock};
    run.calls->leases.push_back({lease_from(clock->now(), 10s, 1h), {}});
    // The probes pass on the last breath of the lease.
    core::CancelFlag probed;
    run.calls->probes.push_back({{}, probed});
    const auto result = run.run([&](Desktop&) -> asio::awaitable<void> {
        co_await until([&] { return run.calls->probe_runs() == 1; });
        // The lease's deadline is 10 s after its answer, so advancing 10 s puts now exactly on the
        // deadline. A deadline reached, not only passed, counts as expired.
        clock->advance(10s);
        probed.cancel();
    });
    EXPECT_EQ(text(result), text(std::unexpected(expired())));
    EXPECT_FALSE(fs::exists(run.calls->staged_dirs().front()));
}

TEST(BringUp, PublishesTheVerifiedTunnelOnce) {
    SupervisorRun run;
    // This lease lives an hour with renewal an hour away, so neither comes into play during this
    // test.
    run.lease_answers();
    const auto result = run.run([&](Desktop& desktop) -> asio::awaitable<void> {
        auto status = co_await desktop.status_event();
        CO_ASSERT(status.has_value());
        EXPECT_EQ(status->interface_name, "korvelant0");
        EXPECT_TRUE(status->ready && status->tcp_verified && status->udp_verified);
        EXPECT_EQ(status->lease_expires_at, lease_fields().expires_at);
        // An hour left, reported as the ten minutes that may ever be reported.
        EXPECT_EQ(status->lease_valid_for_ms, k_max_lease_valid_for_ms);
        EXPECT_EQ(status->failure, std::nullopt);
        desktop.send(Command::stop);
    });
    EXPECT_TRUE(result) << text(result);
    // Step order: the check child is cleared before the interface check and the run spawn, and
    // "stop" comes last, from the stop command. Looks at the engine's state are not recorded as
    // steps.
    EXPECT_EQ(run.calls->steps(),
              (std::vector<std::string>{"lease", "configuration", "stage", "spawn check", "reader engine_check",
                                        "clear child", "interface", "spawn run", "reader engine_spawn", "stop"}));
    EXPECT_FALSE(fs::exists(run.calls->staged_dirs().front()));
}

TEST(BringUp, AStatusThatCannotBeWrittenEndsTheSession) {
    SupervisorRun run;
    run.lease_answers();
    core::CancelFlag probed;
    run.calls->probes.push_back({{}, probed});
    const auto result = run.run([&](Desktop& desktop) -> asio::awaitable<void> {
        co_await until([&] { return run.calls->probe_runs() == 1; });
        // Resetting before releasing the probes makes the first status write fail. Here the
        // supervisor reports a bare protocol error with no stage.
        desktop.reset();
        probed.cancel();
        co_return;
    });
    EXPECT_EQ(text(result), text(std::unexpected(TunnelError::protocol())));
    EXPECT_FALSE(fs::exists(run.calls->staged_dirs().front()));
}

// Each step's failure ends the start with a stage. A failure without a stage gets its step's
// stage, and one with its own keeps it. Exit and look failures of the check become engine_check,
// keeping codes and diagnostic, and an exception from staging becomes engine at engine_stage.
// last_step shows that no step after the failing one ran.
TEST(EngineStart, EachStepsFailureEndsItWithItsStage) {
    const auto check_diagnostic = diagnostic(protocol::StartupFailure::configure_options, "bad option");
    const auto run_diagnostic = diagnostic(protocol::StartupFailure::bind_listener, "listen tcp");
    const auto probe_failure = [] {
        auto e = failure(TunnelFailureKind::network, TunnelStage::engine_start, 111);
        e.engine_diagnostic = diagnostic(protocol::StartupFailure::wireguard, "probe: local SOCKS connection");
        return e;
    }();
    struct Case {
        std::string_view name;
        std::function<void(SupervisorRun&)> arrange;
        TunnelError expected;
        std::string_view last_step;
    };
    const Case cases[] = {
        {"configuration refused",
         [](SupervisorRun& r) { r.calls->configuration = [] { return std::unexpected(failure(TunnelFailureKind::entitlement)); }; },
         failure(TunnelFailureKind::entitlement, TunnelStage::engine_stage), "configuration"},
        {"staging refused",
         [](SupervisorRun& r) { r.calls->staging = [] { return std::unexpected(failure(TunnelFailureKind::permission)); }; },
         failure(TunnelFailureKind::permission, TunnelStage::engine_stage), "stage"},
        {"staging with its own stage",
         [](SupervisorRun& r) {
             r.calls->staging = [] { return std::unexpected(failure(TunnelFailureKind::engine, TunnelStage::engine_verify)); };
         },
         failure(TunnelFailureKind::engine, TunnelStage::engine_verify), "stage"},
        {"staging that did not complete",
         [](SupervisorRun& r) { r.calls->staging = []() -> std::expected<StagedEngine, TunnelError> { throw std::runtime_error("x"); }; },
         failure(TunnelFailureKind::engine, TunnelStage::engine_stage), "stage"},
        {"check not started", [](SupervisorRun& r) { r.calls->check_spawn = std::unexpected(2); },
         failure(TunnelFailureKind::engine, TunnelStage::engine_check, 2), "spawn check"},
        {"check reader not started",
         [](SupervisorRun& r) { r.calls->check_reader_failure = failure(TunnelFailureKind::engine, TunnelStage::engine_check, 11); },
         failure(TunnelFailureKind::engine, TunnelStage::engine_check, 11), "reader engine_check"},
        {"check exits 1",
         [&](SupervisorRun& r) {
             // Two successful looks mean the check is still running. The third finds it exited
             // with status 1 and the check's diagnostic.
             auto exit = failure(TunnelFailureKind::engine, TunnelStage::engine_exit, {}, 1);
             exit.engine_diagnostic = check_diagnostic;
             r.calls->check_looks = {{}, {}, std::unexpected(exit)};
         },
         failure(TunnelFailureKind::engine, TunnelStage::engine_check, {}, 1).with_diagnostic(check_diagnostic),
         "reader engine_check"},
        {"check killed",
         [](SupervisorRun& r) { r.calls->check_looks = {std::unexpected(failure(TunnelFailureKind::engine, TunnelStage::engine_exit))}; },
         failure(TunnelFailureKind::engine, TunnelStage::engine_check), "reader engine_check"},
        {"check state unreadable",
         [](SupervisorRun& r) {
             // The look's own stage is replaced by engine_check, while its native code is kept.
             r.calls->check_looks = {std::unexpected(failure(TunnelFailureKind::engine, TunnelStage::engine_start, 10))};
         },
         failure(TunnelFailureKind::engine, TunnelStage::engine_check, 10), "reader engine_check"},
        {"check still running at its limit",
         [&](SupervisorRun& r) {
             r.limits.start.check_run_limit = 20ms;
             // Each empty expected is a look that finds the check still running. 100000 such looks
             // at a 1 ms poll outlast the 20 ms limit, and the snapshot, when set, is attached to
             // the timeout.
             r.calls->check_looks.assign(100000, {});
             r.calls->snapshot = check_diagnostic;
         },
         failure(TunnelFailureKind::startup_timeout, TunnelStage::engine_check).with_diagnostic(check_diagnostic),
         "reader engine_check"},
        {"check still running, nothing said",
         [](SupervisorRun& r) {
             r.limits.start.check_run_limit = 20ms;
             r.calls->check_looks.assign(100000, {});
         },
         failure(TunnelFailureKind::startup_timeout, TunnelStage::engine_check), "reader engine_check"},
        {"interface already there",
         [](SupervisorRun& r) { r.calls->interface_failure = failure(TunnelFailureKind::engine); },
         failure(TunnelFailureKind::engine, TunnelStage::interface_inspect), "interface"},
        {"run not started", [](SupervisorRun& r) { r.calls->run_spawn_failure = failure(TunnelFailureKind::engine); },
         failure(TunnelFailureKind::engine, TunnelStage::engine_spawn), "spawn run"},
        {"run reader not started",
         [](SupervisorRun& r) { r.calls->run_reader_failure = failure(TunnelFailureKind::engine, TunnelStage::engine_spawn); },
         failure(TunnelFailureKind::engine, TunnelStage::engine_spawn), "reader engine_spawn"},
        {"engine exits during the wait",
         [](SupervisorRun& r) {
             // From the run's spawn on, every look finds exit 2. The error comes back unchanged,
             // with its own stage.
             r.calls->engine_exit = failure(TunnelFailureKind::engine, TunnelStage::engine_exit, {}, 2);
         },
         failure(TunnelFailureKind::engine, TunnelStage::engine_exit, {}, 2), "reader engine_spawn"},
        {"probes failing to the wait's limit",
         [&](SupervisorRun& r) {
             r.limits.start.start_wait_limit = 30ms;
             // Every probe fails, so the 30 ms wait limit ends the start with the last probe
             // failure. When a snapshot exists, its diagnostic replaces the one the probe carried.
             r.calls->probes.assign(100000, {std::unexpected(probe_failure), std::nullopt});
         },
         probe_failure, "reader engine_spawn"},
        {"probes failing, the engine's own word instead",
         [&](SupervisorRun& r) {
             r.limits.start.start_wait_limit = 30ms;
             r.calls->probes.assign(100000, {std::unexpected(probe_failure), std::nullopt});
             r.calls->snapshot = run_diagnostic;
         },
         probe_failure.with_diagnostic(run_diagnostic), "reader engine_spawn"},
        {"probes never ending",
         [](SupervisorRun& r) {
             r.limits.start.start_wait_limit = 30ms;
             // A probe that never answers is cut off at the limit. The result is network at
             // engine_start, with no code or diagnostic.
             r.calls->probes.push_back({{}, core::CancelFlag{}});
         },
         failure(TunnelFailureKind::network, TunnelStage::engine_start), "reader engine_spawn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisorRun run;
        run.lease_answers();
        c.arrange(run);
        const auto result = run.run([](Desktop&) -> asio::awaitable<void> { co_return; });
        EXPECT_EQ(text(result), text(std::unexpected(c.expected)));
        const auto steps = run.calls->steps();
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back(), c.last_step);
        // Whatever the start built is released with it.
        for (const auto& dir : run.calls->staged_dirs()) EXPECT_FALSE(fs::exists(dir));
    }
}

TEST(EngineStart, AnEngineGoneRightAfterPassingProbesIsAnExit) {
    SupervisorRun run;
    run.lease_answers();
    core::CancelFlag probed;
    run.calls->probes.push_back({{}, probed});
    const auto exit = failure(TunnelFailureKind::engine, TunnelStage::engine_exit, {}, 0);
    const auto result = run.run([&](Desktop&) -> asio::awaitable<void> {
        co_await until([&] { return run.calls->probe_runs() == 1; });
        // The engine is made to exit between the probe's start and its release. The supervisor
        // looks at the engine again after probes pass and reports this exit instead of publishing
        // a status.
        run.calls->engine_exit = exit;
        probed.cancel();
    });
    EXPECT_EQ(text(result), text(std::unexpected(exit)));
}

TEST(BringUp, AStagingStillRunningIsLeftToReleaseItsDirectoryWhenItEnds) {
    // The real stage_engine is used here and needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    EngineSource source;
    SupervisorRun run;
    run.lease_answers();
    std::promise<void> latch;
    std::atomic<bool> staged{false};
    // The shared future is copyable, which keeps the lambda storable in the std::function.
    run.calls->staging = [&, open = latch.get_future().share()] {
        open.wait();
        auto result = stage_engine(core::SecretString{"{}"}, source.settings());
        staged = result.has_value();
        return result;
    };
    const auto result = run.run([&](Desktop& desktop) -> asio::awaitable<void> {
        co_await until([&] {
            const auto steps = run.calls->steps();
            return !steps.empty() && steps.back() == "stage";
        });
        desktop.send(Command::stop);
    });
    // The session has ended without waiting for the staging, which has not even begun its work.
    EXPECT_TRUE(result) << text(result);
    EXPECT_FALSE(staged);
    // Opening the latch lets the staging run on the pool's one thread. join waits for it and for
    // the release of its result, so the checks below are not racing it.
    latch.set_value();
    run.pool.join();
    // Its late result has been released where it landed, removing the directory it made.
    EXPECT_TRUE(staged);
    EXPECT_EQ(session_dirs(source.root), 0U);
}

}  // namespace
}  // namespace korvelant::helper
