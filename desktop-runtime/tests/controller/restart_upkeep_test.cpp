// The restart upkeep: finishing a Discord restart the program began, on the scripted platform.

#include "controller_harness.hpp"
#include "korvelant/runtime/controller/discord_setup.hpp"
#include "korvelant/runtime/controller/restart_upkeep.hpp"

namespace korvelant::runtime::controller_test {
namespace {

namespace o = discord_outcomes;
using Recovery = FakePlatform::Recovery;

const Recovery k_unreadable = std::unexpected(DiscordProcessError::stop_failed("poisoned"));
constexpr RecoveryStatus k_running{RecoveryState::running, false};
constexpr RecoveryStatus k_exited{RecoveryState::exited, false};
constexpr RecoveryStatus k_none{RecoveryState::not_owned, false};

TEST(MaintainDiscord, WithoutARestartAnswersFalseAtOnceWithoutAnyLock) {
    ControllerHarness h;
    h.activate();
    h.controller->write_state()->healthy = true;
    auto held = h.controller->discord_setup.try_lock();  // the test holds the operation lock
    ASSERT_TRUE(held);
    EXPECT_FALSE(h.run(maintain_discord(*h.controller, true)));
    EXPECT_TRUE(h.controller->read_state()->healthy);
    EXPECT_EQ(h.platform->calls(), std::vector<std::string>{"recovery_exit_status"});
}

struct MaintainCase {
    std::string_view name;
    std::vector<Recovery> recoveries;  // the queries' answers in order; the last one repeats
    bool paused = false;
    bool consent = false;
    bool launch_throws = false;
    std::optional<DiscordSetupOutcome> applied;  // none: the status stays
    bool launched = false;
    bool paused_after = false;
};

TEST(MaintainDiscord, HandlesAPendingRestartAndEndsThePass) {
    const MaintainCase cases[] = {
        {"first look fails, second too", {k_unreadable, k_unreadable}, false, false, false, o::k_recovery_pending},
        {"gone by the second look", {k_running, k_none}, false, false, false, std::nullopt},
        {"still closing", {k_running}, false, false, false, o::k_closing},
        {"exited: reopened", {k_exited, k_exited, k_exited, k_none}, false, false, false, o::k_reopened, true},
        {"exited while paused: nothing reopened", {k_exited}, true, false, false, o::k_reopen_failed, false, true},
        // A run with consent clears the pause before the reopen, so one failed reopen is not final.
        {"exited while paused, with consent: reopened", {k_exited, k_exited, k_exited, k_none}, true, true, false,
         o::k_reopened, true},
        {"the reopen's task fails", {k_exited}, false, false, true, o::k_recovery_pending, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.activate();
        {
            auto state = h.controller->write_state();
            state->healthy = true;
            state->stored.relaunch_notice_acked = true;
        }
        for (const auto& r : c.recoveries) h.platform->recoveries.push_back(r);
        h.platform->recovery = c.recoveries.back();
        if (c.launch_throws) {
            h.platform->on_call = [](std::string_view call) {
                if (call == "launch_discord_direct") throw std::runtime_error("boom");
            };
        }
        DiscordSetupRecord record = h.discord_record();
        record.paused = c.paused;
        h.set_discord_record(record);

        EXPECT_TRUE(h.run(maintain_discord(*h.controller, c.consent)));

        const auto state = h.controller->read_state();
        EXPECT_FALSE(state->healthy);
        const auto applied = c.applied.value_or(DiscordSetupOutcome{DesktopStatus::waiting_for_discord,
                                                                    "Dispositivo ativado", "Pronto.", std::nullopt});
        EXPECT_EQ(state->status, applied.status);
        EXPECT_EQ(state->status_label, applied.status_label);
        EXPECT_EQ(state->error_code.has_value(), applied.error_code.has_value());
        const auto calls = h.platform->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "launch_discord_direct"), c.launched ? 1 : 0);
        EXPECT_EQ(h.discord_record().paused, c.paused_after);
        // The acknowledgement stays: the restart's operation was not cancelled.
        EXPECT_TRUE(state->stored.relaunch_notice_acked);
    }
}

TEST(MaintainDiscord, AReopenAfterTheRestartsOperationWasCancelledGoesBackToWaiting) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "current token cancelled" : "restart's own token cancelled");
        ControllerHarness h;
        h.activate();
        {
            auto state = h.controller->write_state();
            state->stored.relaunch_notice_acked = true;
        }
        if (replaced) {
            h.platform->recovery = k_exited;
            h.controller->cancel_current_operation();
        } else {
            h.platform->recovery = RecoveryStatus{RecoveryState::exited, true};
        }

        EXPECT_TRUE(h.run(maintain_discord(*h.controller, false)));

        const auto state = h.controller->read_state();
        EXPECT_EQ(state->status, DesktopStatus::waiting_for_discord);
        EXPECT_EQ(state->status_label, "Aguardando o Discord");
        EXPECT_EQ(state->status_detail, "Pronto para configurar o Discord.");
        EXPECT_FALSE(state->stored.relaunch_notice_acked);
        EXPECT_FALSE(load_stored_state(h.dir.path()).relaunch_notice_acked);
        const auto calls = h.platform->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "launch_discord_direct"), 1);
    }
}

TEST(MaintainDiscord, ARestartBegunBySetupIsFinishedOnceDiscordHasExited) {
    ControllerHarness h;
    h.activate();
    h.platform->processes = FakePlatform::discord();
    const CancelToken token = h.controller->current_cancel_token();
    ASSERT_EQ(h.run(run_discord_setup(*h.controller, token, true, true)),
              (std::expected<DiscordSetupOutcome, std::string>{o::k_closing}));

    EXPECT_TRUE(h.run(maintain_discord(*h.controller, false)));
    EXPECT_EQ(h.controller->read_state()->status_label, "Finalizando reinicialização do Discord");
    h.platform->discord_exits();
    EXPECT_TRUE(h.run(maintain_discord(*h.controller, false)));
    EXPECT_EQ(h.controller->read_state()->status_label, "Verificando inicialização do Discord");
    EXPECT_FALSE(h.run(maintain_discord(*h.controller, false)));
    EXPECT_TRUE(std::holds_alternative<RestartNotNeeded>(h.discord_record().restart_need));
}

TEST(MarkWaitingForDiscord, ChangesOnlyTheStatusesOfTheDiscordSteps) {
    using enum DesktopStatus;
    for (const auto status : {not_activated, checking_compatibility, connecting, waiting_for_discord, configuring,
                              configured, paused, update_available, error}) {
        SCOPED_TRACE(wire_name(status));
        ControllerHarness h;
        {
            auto state = h.controller->write_state();
            state->set_status(status, "Antes", "Antes.");
            state->error_code = "some_code";
            state->healthy = true;
            state->stored.relaunch_notice_acked = true;
        }
        mark_waiting_for_discord(*h.controller);
        const auto state = h.controller->read_state();
        const bool changes = status == configuring || status == configured || status == paused || status == error;
        EXPECT_EQ(state->status, changes ? waiting_for_discord : status);
        EXPECT_EQ(state->error_code.has_value(), !changes);
        EXPECT_FALSE(state->healthy);
        EXPECT_FALSE(state->stored.relaunch_notice_acked);
    }
}

}  // namespace
}  // namespace korvelant::runtime::controller_test
