// The two exit commands: which exits go ahead, which are refused, and what each leaves behind.

#include "controller_harness.hpp"
#include "korvelant/runtime/controller/discord_setup.hpp"
#include "korvelant/runtime/controller/exit_paths.hpp"
#include "korvelant/runtime/controller/restart_upkeep.hpp"
#include "korvelant/runtime/controller/connection_upkeep.hpp"
#include "korvelant/runtime/controller/sign_out.hpp"

namespace korvelant::runtime::controller_test {
namespace {

namespace o = discord_outcomes;
using ExitAnswer = std::expected<void, std::string>;

const ExitAnswer k_exited_ok{};
const ExitAnswer k_still_closing{std::unexpect, std::string{k_discord_still_closing}};

ExitAnswer quit(ControllerHarness& h) { return h.run(command_quit_app(h.runtime, h.shell)); }
ExitAnswer restore_and_quit(ControllerHarness& h) {
    return h.run(command_restore_direct_and_quit(h.runtime, h.shell));
}

std::size_t count_of(const std::vector<std::string>& calls, std::string_view call) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

struct ExitFixture {
    ControllerHarness h;
    std::shared_ptr<FakeSessionRecord> session;
    CancelToken token_before;

    ExitFixture() {
        h.activate();
        h.controller->write_state()->healthy = true;
        session = h.put_session();
        token_before = h.controller->current_cancel_token();
    }
    // The program goes: closing set, the session stopped, the exit requested with code 0.
    void expect_exit() {
        EXPECT_TRUE(h.controller->closing.load());
        EXPECT_EQ(session->stops, 1);
        EXPECT_FALSE(h.slot_holds_session());
        EXPECT_EQ(h.shell->exits(), std::vector<int>{0});
        EXPECT_TRUE(token_before.is_cancelled());
    }
    // The program stays: the work it had is cancelled, and the upkeep has a fresh token again.
    void expect_stay(bool session_running = true) {
        EXPECT_FALSE(h.controller->closing.load());
        EXPECT_EQ(h.slot_holds_session(), session_running);
        EXPECT_TRUE(h.shell->exits().empty());
        EXPECT_TRUE(token_before.is_cancelled());
        EXPECT_FALSE(h.controller->current_cancel_token().is_cancelled());
        EXPECT_FALSE(h.controller->read_state()->healthy);
    }
};

TEST(QuitApp, WithNoRestartPendingTheProgramGoes) {
    ExitFixture f;
    EXPECT_EQ(quit(f.h), k_exited_ok);
    f.expect_exit();
    EXPECT_EQ(f.h.platform->calls(), (std::vector<std::string>{"recovery_exit_status", "recovery_exit_status"}));
    // Once closing, no setup starts any more and nothing is launched.
    EXPECT_EQ(f.h.run(run_discord_setup(*f.h.controller, CancelToken{}, true, true)),
              (std::expected<DiscordSetupOutcome, std::string>{std::unexpect, "O aplicativo está encerrando."}));
    EXPECT_EQ(restore_and_quit(f.h), (ExitAnswer{std::unexpect, "O aplicativo está encerrando."}));
    EXPECT_EQ(count_of(f.h.platform->calls(), "launch_discord"), 0U);
}

TEST(QuitApp, IsRefusedWhileTheStoppedDiscordIsClosingAndTheRestartIsFinishedLater) {
    ExitFixture f;
    // A setup run under the token the exit cancels stopped Discord for a restart, still closing.
    ASSERT_EQ(f.h.platform->stop_discord_for_recovery(FakePlatform::discord(), 8000ms, f.token_before),
              StopOutcome::signalled);
    EXPECT_EQ(quit(f.h), k_still_closing);
    f.expect_stay();
    EXPECT_EQ(f.h.controller->read_state()->status_label, "Finalizando reinicialização do Discord");

    // The work the exit cancelled stays cancelled: a setup run under its token is, and the restart
    // that the upkeep reopens goes back to waiting for the user.
    f.h.platform->recovery = RecoveryStatus{RecoveryState::not_owned, false};
    f.h.platform->processes = FakePlatform::discord("http://127.0.0.1:1/proxy.pac");
    EXPECT_EQ(f.h.run(run_discord_setup(*f.h.controller, f.token_before, false, true)),
              (std::expected<DiscordSetupOutcome, std::string>{o::k_cancelled}));
    f.h.platform->recovery = RecoveryStatus{RecoveryState::exited, false};
    EXPECT_TRUE(f.h.run(maintain_discord(*f.h.controller, false)));
    EXPECT_EQ(f.h.controller->read_state()->status, DesktopStatus::waiting_for_discord);
}

TEST(QuitApp, ReopensAnExitedDiscordEvenWhenPausedAndGoes) {
    ExitFixture f;
    auto record = f.h.discord_record();
    record.paused = true;
    f.h.set_discord_record(record);
    f.h.platform->recovery = RecoveryStatus{RecoveryState::exited, false};

    EXPECT_EQ(quit(f.h), k_exited_ok);
    f.expect_exit();
    EXPECT_EQ(f.h.controller->read_state()->status_label, "Verificando inicialização do Discord");
    EXPECT_EQ(count_of(f.h.platform->calls(), "launch_discord_direct"), 1U);
    EXPECT_FALSE(f.h.discord_record().paused);
}

TEST(QuitApp, AFailedReopenRefusesTheExitAndConsentTriesAgain) {
    ExitFixture f;
    f.h.platform->recovery = RecoveryStatus{RecoveryState::exited, false};
    f.h.platform->launch_direct = std::unexpected(DiscordProcessError::start_failed("ENOENT"));
    EXPECT_EQ(quit(f.h), k_still_closing);
    f.expect_stay();
    EXPECT_EQ(f.h.controller->read_state()->error_code, "discord_recovery_launch_failed");
    EXPECT_TRUE(f.h.discord_record().paused);

    // The periodic upkeep reopens nothing while paused; the user's run with consent does.
    f.h.platform->launch_direct = {};
    EXPECT_TRUE(f.h.run(maintain_discord(*f.h.controller, false)));
    EXPECT_EQ(count_of(f.h.platform->calls(), "launch_discord_direct"), 1U);
    EXPECT_TRUE(f.h.run(maintain_discord(*f.h.controller, true)));
    EXPECT_EQ(count_of(f.h.platform->calls(), "launch_discord_direct"), 2U);
    EXPECT_EQ(quit(f.h), k_exited_ok);
    f.expect_exit();
}

TEST(QuitApp, TheExitIsRequestedWhileTheOperationLockIsHeld) {
    ExitFixture f;
    std::optional<bool> lock_was_free;
    f.h.shell->on_exit = [&](int) { lock_was_free = f.h.controller->discord_setup.try_lock().has_value(); };
    EXPECT_EQ(quit(f.h), k_exited_ok);
    EXPECT_EQ(lock_was_free, false);
    EXPECT_TRUE(f.h.controller->discord_setup.try_lock().has_value());
}

TEST(QuitApp, ASecondExitWaitsForTheFirst) {
    ExitFixture f;
    std::mutex mutex;
    std::vector<std::string> events;
    const auto note = [&](std::string event) {
        std::lock_guard lock{mutex};
        events.push_back(std::move(event));
    };
    auto gate = std::make_shared<Gate>();
    f.h.shell->on_exit = [&, gate](int) {
        note("exit");
        if (!gate->reached()) gate->pass();
    };
    f.h.platform->on_call = [&](std::string_view call) { note(std::string{call}); };

    auto first = f.h.spawn(command_quit_app(f.h.runtime, f.h.shell));
    gate->wait_reached();
    auto second = f.h.spawn(command_quit_app(f.h.runtime, f.h.shell));
    gate->open();
    ASSERT_EQ(first.wait_for(k_hang_limit), std::future_status::ready);
    ASSERT_EQ(second.wait_for(k_hang_limit), std::future_status::ready);
    EXPECT_EQ(first.get(), k_exited_ok);
    EXPECT_EQ(second.get(), k_exited_ok);
    // The second looked at Discord only after the first had requested its exit.
    EXPECT_EQ(events, (std::vector<std::string>{"recovery_exit_status", "recovery_exit_status", "exit",
                                                "recovery_exit_status", "recovery_exit_status", "exit"}));
}

TEST(QuitApp, ABlockingTaskThatThrowsRefusesTheExit) {
    ExitFixture f;
    f.h.platform->on_call = [](std::string_view) { throw std::runtime_error("boom"); };
    EXPECT_EQ(quit(f.h), (ExitAnswer{std::unexpect, "task did not complete"}));
    f.expect_stay();
}

TEST(QuitApp, AnUnreadableRestartRefusesWithThePlatformsText) {
    ExitFixture f;
    f.h.platform->recovery = std::unexpected(DiscordProcessError::stop_failed("Could not observe Discord exit"));
    EXPECT_EQ(quit(f.h), (ExitAnswer{std::unexpect, "could not safely stop Discord: Could not observe Discord exit"}));
    f.expect_stay();
}

// A device with a usable route and a session, whose exit will be refused: the exit's looks at the
// restart record fail (the direct restore looks twice, so that it does not withdraw the relaunch
// acknowledgement); every later one finds nothing owned.
std::shared_ptr<FakeSessionRecord> arrange_refused_exit(ControllerHarness& h, bool quit) {
    h.activate_with_route();
    h.controller->write_state()->stored.relaunch_notice_acked = true;
    auto session = h.put_session();
    const auto unreadable = DiscordProcessError::stop_failed("Could not observe Discord exit");
    h.platform->recoveries = {std::unexpected(unreadable)};
    if (!quit) h.platform->recoveries.push_back(std::unexpected(unreadable));
    return session;
}

// A refused exit and then a tick of the upkeep, on a device with a usable route and a session. The
// exit cancels the current token as it begins; a refusal must not leave the upkeep parked, unless
// the device went while the exit ran.
TEST(RefusedExit, TheUpkeepRunsAgainUnlessTheDeviceWentMeanwhile) {
    enum class During { nothing, sign_out };
    struct Case {
        std::string_view name;
        During during;
        bool quit;  // else restore_direct_and_quit
        bool upkeep_runs;
    };
    const Case cases[] = {
        {"quit, unreadable restart record", During::nothing, true, true},
        {"restore and quit, unreadable restart record", During::nothing, false, true},
        {"quit, sign-out during the exit", During::sign_out, true, false},
        {"restore and quit, sign-out during the exit", During::sign_out, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        auto session = arrange_refused_exit(h, c.quit);
        std::optional<std::future<DesktopSnapshot>> signing_out;
        if (c.during == During::sign_out) {
            h.platform->on_call = [&](std::string_view call) {
                if (call != "recovery_exit_status" || signing_out) return;
                // The sign-out forgets the device at once, then waits for the exit's operation lock.
                signing_out.emplace(h.spawn(sign_out(*h.controller)));
                const auto give_up = std::chrono::steady_clock::now() + k_hang_limit;
                while (h.controller->read_state()->secrets.device_token) {
                    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the sign-out never began");
                    std::this_thread::yield();
                }
            };
        }
        const ExitAnswer refused = c.quit ? quit(h) : restore_and_quit(h);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "could not safely stop Discord: Could not observe Discord exit");
        if (signing_out) {
            ASSERT_EQ(signing_out->wait_for(k_hang_limit), std::future_status::ready);
            (void)signing_out->get();
        }
        h.platform->on_call = nullptr;
        EXPECT_FALSE(h.controller->closing.load());
        EXPECT_EQ(h.controller->current_cancel_token().is_cancelled(), !c.upkeep_runs);

        // The next tick checks the running session only when the upkeep was handed its work back.
        (void)h.run(ensure_connection(*h.controller, false, false));
        EXPECT_EQ(session->checks, c.upkeep_runs ? 1 : 0);
        EXPECT_EQ(h.slot_holds_session(), c.upkeep_runs);
    }
}

// The refused exit's resume waits for the commit lock (a Secret Service prompt holds it); meanwhile
// the relaunch notice is acknowledged, which renews the token, and a setup starts with the new one.
// The late resume must leave that token alone, and the upkeep still runs.
TEST(RefusedExit, TheResumeKeepsATokenRenewedWhileItWaited) {
    for (const bool quit_row : {true, false}) {
        SCOPED_TRACE(quit_row ? "quit" : "restore and quit");
        ControllerHarness h;
        auto session = arrange_refused_exit(h, quit_row);
        const int refused_looks = quit_row ? 1 : 2;
        std::atomic<int> looks = 0;
        h.platform->on_call = [&](std::string_view call) {
            if (call == "recovery_exit_status") ++looks;
        };

        std::future<ExitAnswer> exit;
        CancelToken newer;
        {
            const auto prompt = h.controller->lock_authorization_commit();
            exit = h.spawn(quit_row ? command_quit_app(h.runtime, h.shell)
                                    : command_restore_direct_and_quit(h.runtime, h.shell));
            // Refused once the exit has looked at the restart record and let go of the operation
            // lock; the resume cannot pass the commit lock held here.
            const auto give_up = std::chrono::steady_clock::now() + k_hang_limit;
            while (looks.load() < refused_looks || !h.controller->discord_setup.try_lock()) {
                ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the exit was never refused";
                std::this_thread::yield();
            }
            newer = h.controller->renew_cancel_token();
        }
        ASSERT_EQ(exit.wait_for(k_hang_limit), std::future_status::ready);
        const ExitAnswer refused = exit.get();
        ASSERT_FALSE(refused);
        h.platform->on_call = nullptr;

        EXPECT_FALSE(newer.is_cancelled()) << "the late resume cancelled the setup's token";
        EXPECT_TRUE(h.controller->current_cancel_token().same_as(newer));
        (void)h.run(ensure_connection(*h.controller, false, false));
        EXPECT_EQ(session->checks, 1);
    }
}

// --- restore_direct_and_quit -----------------------------------------------------------------------

TEST(RestoreDirectAndQuit, PutsDiscordOnADirectConnectionAndGoes) {
    struct Case {
        std::string_view name;
        std::function<void(FakePlatform&)> arrange;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"not running: started without arguments", [](FakePlatform&) {},
         {"recovery_exit_status", "discord_processes", "launch_discord"}},
        {"running directly: left alone", [](FakePlatform& p) { p.processes = FakePlatform::discord(); },
         {"recovery_exit_status", "discord_processes"}},
        {"running with a PAC, exits in time: reopened directly",
         [](FakePlatform& p) {
             p.processes = FakePlatform::discord("http://127.0.0.1:1/proxy.pac");
             p.stopped_discord_exits = true;
         },
         {"recovery_exit_status", "discord_processes", "stop pid=4242 wait=8000 token=live", "recovery_exit_status",
          "launch_discord_direct", "clear_recovery", "recovery_exit_status"}},
        {"running with a PAC, already gone: started",
         [](FakePlatform& p) {
             p.processes = FakePlatform::discord("http://127.0.0.1:1/proxy.pac");
             p.stop = StopOutcome::already_exited;
         },
         {"recovery_exit_status", "discord_processes", "stop pid=4242 wait=8000 token=live", "launch_discord"}},
        {"a restart owned and exited, while paused: reopened",
         [](FakePlatform& p) { p.recovery = RecoveryStatus{RecoveryState::exited, false}; },
         {"recovery_exit_status", "recovery_exit_status", "launch_discord_direct", "clear_recovery",
          "recovery_exit_status"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExitFixture f;
        auto record = f.h.discord_record();
        record.paused = true;
        f.h.set_discord_record(record);
        c.arrange(*f.h.platform);

        EXPECT_EQ(restore_and_quit(f.h), k_exited_ok);
        f.expect_exit();
        auto calls = f.h.platform->calls();
        // The second phase's two looks at the restart follow the direct restore.
        ASSERT_GE(calls.size(), 2U);
        EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
                  (std::vector<std::string>{"recovery_exit_status", "recovery_exit_status"}));
        calls.resize(calls.size() - 2);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(RestoreDirectAndQuit, ADiscordThatDoesNotExitInTimeKeepsTheProgram) {
    ExitFixture f;
    f.h.controller->write_state()->set_status(DesktopStatus::configured, "Discord configurado", "");
    f.h.platform->processes = FakePlatform::discord("http://127.0.0.1:1/proxy.pac");
    EXPECT_EQ(restore_and_quit(f.h),
              (ExitAnswer{std::unexpect, "could not safely stop Discord: Discord recovery is still pending"}));
    f.expect_stay();
    // The restart stays owned, so the state is not reset to waiting; the upkeep reopens it later.
    EXPECT_EQ(f.h.controller->read_state()->status, DesktopStatus::configured);
    f.h.platform->discord_exits();
    EXPECT_TRUE(f.h.run(maintain_discord(*f.h.controller, false)));
    EXPECT_EQ(count_of(f.h.platform->calls(), "launch_discord_direct"), 1U);
}

TEST(RestoreDirectAndQuit, AFailedRestoreWithoutARestartGoesBackToWaiting) {
    ExitFixture f;
    {
        auto state = f.h.controller->write_state();
        state->stored.relaunch_notice_acked = true;
        state->set_status(DesktopStatus::configured, "Discord configurado", "");
    }
    f.h.platform->launch = std::unexpected(DiscordProcessError::start_failed("No such file or directory (os error 2)"));
    EXPECT_EQ(restore_and_quit(f.h),
              (ExitAnswer{std::unexpect, "could not start Discord: No such file or directory (os error 2)"}));
    f.expect_stay();
    const auto state = f.h.controller->read_state();
    EXPECT_EQ(state->status, DesktopStatus::waiting_for_discord);
    EXPECT_FALSE(state->stored.relaunch_notice_acked);
    EXPECT_FALSE(load_stored_state(f.h.dir.path()).relaunch_notice_acked);
}

TEST(RestoreDirectAndQuit, ARefusalInTheSecondPhaseLeavesTheSessionStopped) {
    ExitFixture f;
    // The direct restore finds nothing owned; by the second phase a restart is owned and closing.
    f.h.platform->processes = FakePlatform::discord();
    f.h.platform->recoveries = {RecoveryStatus{}, RecoveryStatus{}, RecoveryStatus{RecoveryState::running, false}};
    f.h.platform->recovery = RecoveryStatus{RecoveryState::running, false};
    EXPECT_EQ(restore_and_quit(f.h), k_still_closing);
    f.expect_stay(false);
    EXPECT_EQ(f.session->stops, 1);
}

}  // namespace
}  // namespace korvelant::runtime::controller_test
