/*
 * Drives the helper's session loop through SupervisorRun, which scripts lease, probe and engine
 * answers in run.calls and plays the desktop side over a command channel. Each test queues
 * answers, some held back until the test cancels their CancelFlag, then runs a desktop coroutine
 * that waits for the first ready status, sends commands and reads status events. Outcomes are
 * compared through text(), and counters on run.calls, such as probe runs, lease request times, run
 * looks and cancellations, show what the loop did between events. until() lets the desktop wait
 * until the loop has reached a given point.
 */
#include <gtest/gtest.h>

#include "session_parts.hpp"
#include "supervisor_support.hpp"

namespace korvelant::helper {
namespace {

using namespace test;
using protocol::Command;

// The first event after start-up; every test awaits it before sending commands, and it counts only
// if it arrives and reports ready.
asio::awaitable<bool> verified(Desktop& desktop) {
    auto status = co_await desktop.status_event();
    co_return status && status->ready;
}

TEST(SessionLoop, AnswersStatusAndOneCheckForTwoThenStops) {
    SupervisorRun run;
    run.lease_answers();
    const auto result = run.run([&](Desktop& desktop) -> asio::awaitable<void> {
        CO_ASSERT(co_await verified(desktop));
        desktop.send(Command::status);
        auto status = co_await desktop.status_event();
        CO_ASSERT(status.has_value());
        EXPECT_TRUE(status->ready);
        // The reported remaining lease time never exceeds k_max_lease_valid_for_ms.
        EXPECT_LE(*status->lease_valid_for_ms, k_max_lease_valid_for_ms);
        desktop.send(Command::check);
        desktop.send(Command::check);
        // Two checks sent back to back are answered by one check event, which status_event(true)
        // waits for, and they cause one probe run between them.
        auto checked = co_await desktop.status_event(true);
        CO_ASSERT(checked.has_value());
        EXPECT_TRUE(checked->ready && checked->tcp_verified && checked->udp_verified);
        desktop.send(Command::status);
        CO_ASSERT((co_await desktop.status_event()).has_value());
        desktop.send(Command::stop);
    });
    EXPECT_TRUE(result) << text(result);
    // One run for the start-up wait, one for the two checks.
    EXPECT_EQ(run.calls->probe_runs(), 2);
    const auto steps = run.calls->steps();
    // The engine is stopped exactly once, and the first staged directory is gone after the run.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "stop"), 1);
    EXPECT_FALSE(fs::exists(run.calls->staged_dirs().front()));
}

TEST(SessionLoop, ACheckAndARenewalInFlightOutliveTicksAndCommands) {
    SupervisorRun run;
    // The first lease is due for renewal at once (0 s); the renewal that follows is held until
    // renewed is cancelled and moves expires_at 60 s later.
    run.calls->leases.push_back({lease_from(run.clock->now(), 1h, 0s), {}});
    core::CancelFlag renewed;
    auto later = lease_fields();
    later.expires_at = *later.expires_at.plus_seconds(60);
    run.calls->leases.push_back({lease_from(run.clock->now(), 1h, 1h, later), renewed});
    run.calls->probes.push_back({{}, std::nullopt});  // the start-up wait
    core::CancelFlag probed;
    // The probe for the check is held until probed is cancelled.
    run.calls->probes.push_back({{}, probed});
    const auto result = run.run([&](Desktop& desktop) -> asio::awaitable<void> {
        CO_ASSERT(co_await verified(desktop));
        desktop.send(Command::check);
        // Both the check and the renewal are in flight once there are two probe runs and two lease
        // requests.
        co_await until([&] { return run.calls->probe_runs() == 2 && run.calls->lease_requests().size() == 2; });
        // Many ticks and a command pass while both are in flight.
        const int looks = run.calls->run_looks();
        co_await until([&] { return run.calls->run_looks() > looks + 20; });
        desktop.send(Command::status);
        CO_ASSERT((co_await desktop.status_event()).has_value());
        // Releasing the probe and then the renewal shows each result still arrives after many
        // ticks and a status; the counters below prove neither was cancelled.
        probed.cancel();
        auto checked = co_await desktop.status_event(true);
        CO_ASSERT(checked.has_value());
        EXPECT_TRUE(checked->ready);
        renewed.cancel();
        auto status = co_await desktop.status_event();
        CO_ASSERT(status.has_value());
        EXPECT_EQ(status->lease_expires_at, later.expires_at);
        desktop.send(Command::stop);
    });
    EXPECT_TRUE(result) << text(result);
    EXPECT_EQ(run.calls->cancelled_probes.load(), 0);
    EXPECT_EQ(run.calls->cancelled_leases.load(), 0);
}

TEST(SessionLoop, TicksThatAreAlwaysDueHoldNothingBack) {
    // A loop that never catches up with its ticks still takes every command and every result.
    SupervisorRun run;
    run.lease_answers();
    // A zero tick period makes a tick due on every pass of the loop.
    run.limits.tick_period = 0ms;
    const auto result = run.run([&](Desktop& desktop) -> asio::awaitable<void> {
        CO_ASSERT(co_await verified(desktop));
        desktop.send(Command::check);
        CO_ASSERT((co_await desktop.status_event(true)).has_value());
        desktop.send(Command::status);
        CO_ASSERT((co_await desktop.status_event()).has_value());
        desktop.send(Command::stop);
    });
    EXPECT_TRUE(result) << text(result);
}

TEST(SessionLoop, StopAbandonsTheRenewalInFlight) {
    SupervisorRun run;
    run.calls->leases.push_back({lease_from(run.clock->now(), 1h, 0s), {}});
    const auto result = run.run([&](Desktop& desktop) -> asio::awaitable<void> {
        CO_ASSERT(co_await verified(desktop));
        // The second lease request is the renewal, due at once, and it has no scripted answer;
        // stop must cancel it exactly once and still end the session well.
        co_await until([&] { return run.calls->lease_requests().size() == 2; });
        desktop.send(Command::stop);
    });
    EXPECT_TRUE(result) << text(result);
    EXPECT_EQ(run.calls->cancelled_leases.load(), 1);
}

TEST(SessionLoop, RetriesAFailedRenewalAPeriodAfterEachFailure) {
    auto clock = std::make_shared<core::ManualClock>();
    SupervisorRun run{clock};
    // Renewal falls due 30 s after start, three network failures follow, then a renewal that moves
    // expires_at 300 s later.
    run.calls->leases.push_back({lease_from(clock->now(), 1h, 30s), {}});
    for (int i = 0; i < 3; ++i) run.calls->leases.push_back({std::unexpected(failure(TunnelFailureKind::network)), {}});
    auto later = lease_fields();
    later.expires_at = *later.expires_at.plus_seconds(300);
    run.calls->leases.push_back({lease_from(clock->now(), 1h, 1h, later), {}});
    const auto requests = [&] { return run.calls->lease_requests().size(); };
    // More than five further run looks give the loop the chance to act on the current manual time
    // before anything is asserted.
    const auto ticks_pass = [&]() -> asio::awaitable<bool> {
        const int looks = run.calls->run_looks();
        co_return co_await until([&] { return run.calls->run_looks() > looks + 5; });
    };
    const auto result = run.run([&](Desktop& desktop) -> asio::awaitable<void> {
        CO_ASSERT(co_await verified(desktop));
        // Nothing before the renewal is due.
        clock->advance(30s - 1ms);
        CO_ASSERT(co_await ticks_pass());
        EXPECT_EQ(requests(), 1U);
        // At exactly 30 s the renewal is due and the second request goes out.
        clock->advance(1ms);
        // Requests 2 to 4 fail; each time, 5 s minus 1 ms must send nothing and the last
        // millisecond must send the next attempt.
        for (std::size_t failed = 2; failed <= 4; ++failed) {
            co_await until([&] { return requests() == failed; });
            CO_ASSERT(co_await ticks_pass());
            // The next attempt waits for the retry period after the failure.
            clock->advance(5s - 1ms);
            CO_ASSERT(co_await ticks_pass());
            EXPECT_EQ(requests(), failed);
            clock->advance(1ms);
        }
        co_await until([&] { return requests() == 5; });
        auto status = co_await desktop.status_event();
        CO_ASSERT(status.has_value());
        EXPECT_EQ(status->lease_expires_at, later.expires_at);
        desktop.send(Command::stop);
    });
    EXPECT_TRUE(result) << text(result);
    const auto times = run.calls->lease_requests();
    ASSERT_EQ(times.size(), 5U);
    // With the manual clock, the gaps between renewal attempts are exactly 5 s; the gap from start
    // to the first renewal, 30 s, is not checked here.
    for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(times[i] - times[i - 1], 5s);
}

TEST(SessionLoop, ARenewalThatCannotBeAcceptedEndsTheSession) {
    auto other_peer = lease_fields();
    other_peer.server_public_key = "IiIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=";
    auto earlier = lease_fields();
    earlier.expires_at = *earlier.expires_at.plus_seconds(-1);
    struct Case {
        std::string_view name;
        std::expected<core::TunnelLeaseResponse, TunnelError> renewal;
        TunnelError expected;
    };
    // A refused or unreadable renewal ends the session with its own error; a renewal naming
    // another server key, or ending before the current lease, ends it as an entitlement failure.
    const Case cases[] = {
        {"refused", std::unexpected(failure(TunnelFailureKind::entitlement)), failure(TunnelFailureKind::entitlement)},
        {"unreadable", std::unexpected(TunnelError::protocol()), TunnelError::protocol()},
        {"another peer key", other_peer, failure(TunnelFailureKind::entitlement)},
        {"an earlier end", earlier, failure(TunnelFailureKind::entitlement)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisorRun run;
        run.calls->leases.push_back({lease_from(run.clock->now(), 1h, 0s), {}});
        if (c.renewal) {
            run.calls->leases.push_back({lease_from(run.clock->now(), 1h, 1h, *c.renewal), {}});
        } else {
            run.calls->leases.push_back({std::unexpected(c.renewal.error()), {}});
        }
        // A stop that fails changes nothing for a session that is failing already.
        run.calls->stop_result = std::unexpected(failure(TunnelFailureKind::engine, TunnelStage::engine_start));
        const auto result = run.run([&](Desktop& desktop) -> asio::awaitable<void> {
            CO_ASSERT(co_await verified(desktop));
        });
        // The renewal's error is the result, not the stop failure scripted above.
        EXPECT_EQ(text(result), text(std::unexpected(c.expected)));
    }
}

TEST(SessionLoop, TheLeasesEndEndsTheSessionWhereverItIsNoticed) {
    struct Case {
        std::string_view name;
        bool manual_clock;
        // Played after the verified status; `end` lets the lease run out, `renewal` answers the renewal.
        std::function<asio::awaitable<void>(SupervisorRun&, Desktop&, std::function<void()> end,
                                            core::CancelFlag renewal)>
            play;
    };
    const Case cases[] = {
        // The timer needs real time, and a start on a busy machine may take any of it: the lease that
        // runs out is the renewed one, whose 300 ms count from its answer.
        {"the lease timer", false,
         [](SupervisorRun&, Desktop& desktop, std::function<void()>, core::CancelFlag renewal) -> asio::awaitable<void> {
             renewal.cancel();
             CO_ASSERT((co_await desktop.status_event()).has_value());
         }},
        {"a tick", true,
         [](SupervisorRun&, Desktop&, std::function<void()> end, core::CancelFlag) -> asio::awaitable<void> {
             end();
             co_return;
         }},
        {"a status", true,
         [](SupervisorRun& run, Desktop& desktop, std::function<void()> end, core::CancelFlag) -> asio::awaitable<void> {
             co_await until([&] { return run.calls->run_looks() >= 1; });
             end();
             desktop.send(Command::status);
         }},
        {"the end of a check", true,
         [](SupervisorRun& run, Desktop& desktop, std::function<void()> end, core::CancelFlag) -> asio::awaitable<void> {
             core::CancelFlag probed;
             run.calls->probes.push_back({{}, probed});
             desktop.send(Command::check);
             co_await until([&] { return run.calls->probe_runs() == 2; });
             end();
             probed.cancel();
         }},
        {"the end of a renewal, however it went", true,
         [](SupervisorRun& run, Desktop&, std::function<void()> end, core::CancelFlag renewal) -> asio::awaitable<void> {
             co_await until([&] { return run.calls->lease_requests().size() == 2; });
             end();
             renewal.cancel();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manual = std::make_shared<core::ManualClock>();
        SupervisorRun run = c.manual_clock ? SupervisorRun{manual} : SupervisorRun{};
        // Only the first tick is due soon: later looks come only from what the case does.
        if (c.name != "a tick") run.limits.tick_period = 1h;
        const bool timed = c.name == "the lease timer";
        const bool renews = timed || c.name.starts_with("the end of a renewal");
        // The renewal cases renew at once; the others renew only after 2 h, past the 1 h lifetime,
        // so only expiry can end them.
        run.calls->leases.push_back({lease_from(run.clock->now(), 1h, renews ? 0s : 2h), {}});
        const core::CancelFlag renewal;
        if (renews) {
            std::function<void(std::expected<TunnelLease, TunnelError>&)> amend;
            if (timed) {
                // For the timer case, the renewed lease's deadline is 300 ms after its answer, so
                // real time alone runs it out.
                amend = [clock = run.clock](auto& renewed) { renewed->deadline = clock->now() + 300ms; };
            }
            run.calls->leases.push_back({lease_from(run.clock->now(), 2h, 2h), renewal, std::move(amend)});
        }
        const auto result = run.run([&](Desktop& desktop) -> asio::awaitable<void> {
            CO_ASSERT(co_await verified(desktop));
            // end advances the manual clock by 1 h, the first lease's whole lifetime.
            co_await c.play(run, desktop, [&] { manual->advance(1h); }, renewal);
        });
        // Whichever event notices it, every case ends with the expiry error.
        EXPECT_EQ(text(result), text(std::unexpected(expired())));
    }
}

TEST(SessionLoop, AnEngineThatExitedEndsTheSessionWhereverItIsNoticed) {
    const auto exit = [] {
        auto e = failure(TunnelFailureKind::engine, TunnelStage::engine_exit, {}, 3);
        e.engine_diagnostic = diagnostic(protocol::StartupFailure::wireguard, "peer gone");
        return e;
    }();
    for (const std::string_view noticed_by : {"a tick", "a status", "the end of a check"}) {
        SCOPED_TRACE(noticed_by);
        SupervisorRun run;
        run.lease_answers();
        // Outside the tick case ticks are an hour apart, so the status command or the end of the
        // check is left to notice the exit.
        if (noticed_by != "a tick") run.limits.tick_period = 1h;
        run.calls->probes.push_back({{}, std::nullopt});
        core::CancelFlag probed;
        run.calls->probes.push_back({{}, probed});
        const auto result = run.run([&](Desktop& desktop) -> asio::awaitable<void> {
            CO_ASSERT(co_await verified(desktop));
            co_await until([&] { return run.calls->run_looks() >= 3; });
            if (noticed_by == "the end of a check") {
                desktop.send(Command::check);
                co_await until([&] { return run.calls->probe_runs() == 2; });
            }
            run.calls->engine_exit = exit;
            if (noticed_by == "a status") desktop.send(Command::status);
            // Only the check case has a probe waiting on probed; releasing it ends that check
            // after the exit is set.
            probed.cancel();
        });
        EXPECT_EQ(text(result), text(std::unexpected(exit)));
    }
}

TEST(SessionLoop, AFailedCheckIsReportedAndKeptUntilTheNextOne) {
    auto probe_failure = failure(TunnelFailureKind::network, TunnelStage::engine_start);
    probe_failure.engine_diagnostic = diagnostic(protocol::StartupFailure::wireguard, "probe: UDP DNS response");
    SupervisorRun run;
    run.lease_answers();
    run.calls->probes.push_back({{}, std::nullopt});
    run.calls->probes.push_back({std::unexpected(probe_failure), std::nullopt});
    const auto result = run.run([&](Desktop& desktop) -> asio::awaitable<void> {
        CO_ASSERT(co_await verified(desktop));
        desktop.send(Command::check);
        auto failed = co_await desktop.status_event(true);
        CO_ASSERT(failed.has_value());
        // A failed check clears ready and both verified flags and carries the failure's kind and
        // full detail.
        EXPECT_FALSE(failed->ready || failed->tcp_verified || failed->udp_verified);
        EXPECT_EQ(failed->failure, TunnelFailureKind::network);
        EXPECT_EQ(failed->failure_detail, probe_failure);
        desktop.send(Command::status);
        // A later status repeats the failed state unchanged.
        EXPECT_EQ(co_await desktop.status_event(), failed);
        desktop.send(Command::check);
        auto passed = co_await desktop.status_event(true);
        CO_ASSERT(passed.has_value());
        EXPECT_TRUE(passed->ready && passed->tcp_verified && passed->udp_verified);
        // The next passing check clears both failure fields.
        EXPECT_EQ(passed->failure, std::nullopt);
        EXPECT_EQ(passed->failure_detail, std::nullopt);
        // Closing the command channel instead of sending stop still ends the session well.
        desktop.commands.close();
    });
    EXPECT_TRUE(result) << text(result);
}

TEST(SessionLoop, AnEventThatCannotBeWrittenEndsTheSession) {
    for (const Command command : {Command::status, Command::check}) {
        SCOPED_TRACE(protocol::wire_name(command));
        SupervisorRun run;
        run.lease_answers();
        const auto result = run.run([&](Desktop& desktop) -> asio::awaitable<void> {
            CO_ASSERT(co_await verified(desktop));
            // The test expects that writing the event after desktop.reset() fails, and that the
            // session then ends with a protocol error whether the command was status or check.
            desktop.reset();
            desktop.send(command);
            co_return;
        });
        EXPECT_EQ(text(result), text(std::unexpected(TunnelError::protocol())));
    }
}

TEST(SessionLoop, AFailedStopFailsOnlyASessionThatEndedWell) {
    const auto stop_failure = failure(TunnelFailureKind::engine, TunnelStage::engine_start);
    SupervisorRun run;
    run.lease_answers();
    run.calls->stop_result = std::unexpected(stop_failure);
    const auto result = run.run([&](Desktop& desktop) -> asio::awaitable<void> {
        CO_ASSERT(co_await verified(desktop));
        desktop.send(Command::stop);
    });
    // With nothing else failing, the stop failure becomes the session's result.
    EXPECT_EQ(text(result), text(std::unexpected(stop_failure)));
}

TEST(SessionLoopDeathTest, ACompletionForAnEmptySlotIsABrokenInvariant) {
    // The threadsafe style re-runs the test binary for the child, so the death statement runs in a
    // fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool check : {true, false}) {
        EXPECT_EXIT(
            {
                // The child re-runs this test and dies in fatal(), which runs no destructor: it makes
                // no directory, since none would be removed. The loop stages nothing and never looks
                // at the session directory.
                const auto calls = std::make_shared<ScriptedCalls>(core::system_monotonic_clock(), fs::path{});
                testing::run([&]() -> asio::awaitable<void> {
                    auto pair = co_await testing::loopback_pair();
                    Supervision supervision;
                    supervision.calls = calls;
                    supervision.limits = small_limits();
                    CommandChannel commands{k_command_capacity};
                    protocol::TunnelStatus status = initial_status();
                    const protocol::SessionRequest request;
                    const SessionKeys keys = make_session_keys();
                    const auto client = calls->make_lease_client();
                    core::ServerClock clock;
                    SessionParts parts{supervision, k_interface_name, request, keys,     40000,
                                       *client,     clock,            status,  commands, pair.helper};
                    StartedTunnel tunnel{lease_from(clock.monotonic_now(), 1h, 1h),
                                         EngineProcess{StagedEngine{std::string{}}, {}}};
                    (void)calls->spawn_run(tunnel.engine);  // the ticks find it running
                    if (check) {
                        // The completion is posted with no check or renewal in flight; the loop
                        // must exit with code 101 and print "guarded check" or "guarded renewal".
                        post_completion(parts.completions, CheckEnded{});
                    } else {
                        post_completion(parts.completions, RenewalEnded{std::unexpected(TunnelError::protocol())});
                    }
                    (void)co_await run_session_loop(parts, tunnel);
                });
            },
            ::testing::ExitedWithCode(101), check ? "guarded check" : "guarded renewal");
    }
}

}  // namespace
}  // namespace korvelant::helper
