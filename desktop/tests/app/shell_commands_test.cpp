// acknowledge_relaunch_notice and set_start_at_login on the real controller.

#include <sys/stat.h>

#include "shell_fixture.hpp"
#include "korvelant/desktop/app/shell_commands.hpp"
#include "korvelant/runtime/store/stored_state.hpp"

namespace korvelant::desktop::testing {
namespace {

namespace asio = boost::asio;
using runtime::DiscordProcessError;
using runtime::RecoveryState;
using runtime::RecoveryStatus;

// k_busy is the answer while the Discord operation lock is held. Every other refusal here answers
// k_busy_first or the stop error.
constexpr std::string_view k_busy = "Aguarde a reinicialização do Discord.";
constexpr std::string_view k_busy_first = "Aguarde a reinicialização do Discord antes de continuar.";

// A restart owed under the token the test then cancels, paused, with a launch awaited: what the
// first acknowledgement must clear.
void owe_restart(runtime::DesktopController& controller, runtime::CancelToken token) {
    // try_lock yields nothing while another guard holds the record. The ASSERT then ends this
    // helper without touching it.
    auto record = controller.discord_setup.try_lock();
    ASSERT_TRUE(record);
    (*record)->restart_need = runtime::RestartOwed{std::move(token)};
    (*record)->paused = true;
    (*record)->launched_at = controller.now();
}

// A file where the configuration folder should be: config.json cannot be written, even by root.
void block_configuration_folder(ShellFixture& f) {
    // The folder must be removed first so that a file can take its path.
    std::filesystem::remove_all(f.harness.dir.path());
    korvelant::testing::write_file(f.harness.dir.path(), "", 0600);
}

bool record_was_reset(runtime::DesktopController& controller) {
    // A lock that cannot be taken reads as not reset, just as a record with any of the three
    // fields still set does.
    auto record = controller.discord_setup.try_lock();
    return record && std::holds_alternative<runtime::RestartUnknown>((*record)->restart_need) && !(*record)->paused &&
           !(*record)->launched_at;
}

TEST(AcknowledgeRelaunchNotice, RefusesWhileDiscordWorkIsUnderwayAndChangesNothing) {
    struct Case {
        std::string_view name;
        std::function<void(ShellFixture&)> arrange;
        std::string answer;
    };
    const Case cases[] = {
        {"operation lock held", [](ShellFixture&) {}, std::string{k_busy}},
        {"closing", [](ShellFixture& f) { f.harness.controller->closing = true; }, std::string{k_busy_first}},
        {"recovery query fails",
         [](ShellFixture& f) {
             // A failing recovery query is answered with the stop error's own text, not a busy
             // message.
             f.harness.platform->recovery =
                 std::unexpected(DiscordProcessError::stop_failed("Discord recovery ownership is unavailable"));
         },
         "could not safely stop Discord: Discord recovery ownership is unavailable"},
        {"restart owned, still running",
         [](ShellFixture& f) {
             // Whether Discord is still running or has exited, a restart it owns is answered with
             // k_busy_first.
             f.harness.platform->recovery = RecoveryStatus{RecoveryState::running, false};
         },
         std::string{k_busy_first}},
        {"restart owned, exited",
         [](ShellFixture& f) {
             f.harness.platform->recovery = RecoveryStatus{RecoveryState::exited, true};
         },
         std::string{k_busy_first}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellFixture f;
        auto& controller = *f.harness.controller;
        const auto token = controller.current_cancel_token();
        std::optional<runtime::AsyncGuard<runtime::DiscordSetupRecord>> held;
        // For this case the test itself holds the record's lock during the call, and its arrange
        // step does nothing.
        if (c.name == "operation lock held") held = controller.discord_setup.try_lock();
        c.arrange(f);

        // Every refusal leaves the notice unacknowledged, the token live, config.json unwritten
        // and no event published.
        EXPECT_EQ(f.call("acknowledge_relaunch_notice"), CommandAnswer(std::unexpect, c.answer));
        EXPECT_FALSE(controller.read_state()->stored.relaunch_notice_acked);
        EXPECT_FALSE(token.is_cancelled());
        EXPECT_FALSE(std::filesystem::exists(f.harness.dir / "config.json"));
        EXPECT_TRUE(f.facilities.entries("event").empty());
        held.reset();
        // Steps 2 and 3 give the lock back before answering.
        EXPECT_TRUE(controller.discord_setup.try_lock().has_value());
    }
}

TEST(AcknowledgeRelaunchNotice, TheFirstRenewsTheTokenAndResetsTheRecordTheSecondOnlySavesAndPublishes) {
    ShellFixture f;
    auto& controller = *f.harness.controller;
    const auto first_token = controller.current_cancel_token();
    // The first acknowledgement must cancel this token and clear the owed restart, the pause and
    // the awaited launch.
    owe_restart(controller, first_token);

    const auto first = f.call("acknowledge_relaunch_notice");
    ASSERT_TRUE(first);
    EXPECT_NE(first->find(R"("relaunch_notice_acked":true)"), std::string::npos);
    EXPECT_TRUE(first_token.is_cancelled());
    EXPECT_TRUE(record_was_reset(controller));
    EXPECT_TRUE(runtime::load_stored_state(f.harness.dir.path()).relaunch_notice_acked);
    // The published snapshot payload is exactly the answer's JSON.
    EXPECT_EQ(f.facilities.entries("event korvelant://snapshot"),
              std::vector<std::string>{"event korvelant://snapshot " + *first});

    const auto second_token = controller.current_cancel_token();
    owe_restart(controller, second_token);
    // Deleting the file makes the next load prove that the second call wrote it again.
    std::filesystem::remove(f.harness.dir / "config.json");
    controller.write_state()->status_detail = "mudou";  // so that the second publication differs

    const auto second = f.call("acknowledge_relaunch_notice");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second_token.is_cancelled()) << "an acknowledged notice cancels nothing";
    EXPECT_FALSE(record_was_reset(controller)) << "and resets nothing";
    EXPECT_TRUE(runtime::load_stored_state(f.harness.dir.path()).relaunch_notice_acked) << "but saves";
    EXPECT_EQ(f.facilities.entries("event korvelant://snapshot").size(), 2U) << "and publishes";
}

// Saving fails, but the command still succeeds and the controller's stored state holds the
// acknowledgement.
TEST(AcknowledgeRelaunchNotice, AnUnwritableConfigurationFolderStillAnswersTheChange) {
    ShellFixture f;
    block_configuration_folder(f);
    const auto answer = f.call("acknowledge_relaunch_notice");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(R"("relaunch_notice_acked":true)"), std::string::npos);
    EXPECT_TRUE(f.harness.controller->read_state()->stored.relaunch_notice_acked);
}

// All eight combinations are covered. The answer carries the requested value, autostart is asked
// once with it, and one snapshot is published. The file holds the value unless it was blocked, and
// a warning is logged only when autostart fails.
TEST(SetStartAtLogin, KeepsTheRequestedValueWhateverTheEntryAndTheFileDo) {
    for (const bool enabled : {true, false}) {
        for (const bool autostart_fails : {false, true}) {
            for (const bool write_fails : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "enabled " << enabled << ", autostart fails " << autostart_fails
                                                  << ", write fails " << write_fails);
                ShellFixture f;
                CapturedLog log;
                // Starting from the opposite value makes the requested change visible in the
                // answer and the file.
                f.harness.controller->write_state()->stored.start_at_login = !enabled;
                if (autostart_fails) f.facilities.autostart_failure = "no autostart folder";
                if (write_fails) block_configuration_folder(f);
                const auto answer =
                    f.call("set_start_at_login", enabled ? R"({"enabled":true})" : R"({"enabled":false})");
                ASSERT_TRUE(answer);
                EXPECT_NE(answer->find(enabled ? R"("start_at_login":true)" : R"("start_at_login":false)"),
                          std::string::npos);
                EXPECT_EQ(f.facilities.autostart_calls, std::vector<bool>{enabled});
                EXPECT_EQ(f.facilities.entries("event korvelant://snapshot").size(), 1U);
                if (!write_fails) {
                    EXPECT_EQ(runtime::load_stored_state(f.harness.dir.path()).start_at_login, enabled);
                }
                // The warning appears as "%l %v": the level, then the message with its error and
                // enabled fields.
                const std::vector<std::string> warned =
                    autostart_fails
                        ? std::vector<std::string>{std::string{"warning autostart backend unavailable; persisting "
                                                               "preference only error=no autostart folder enabled="} +
                                                   (enabled ? "true" : "false")}
                        : std::vector<std::string>{};
                EXPECT_EQ(log.lines(), warned);
            }
        }
    }
}

}  // namespace
}  // namespace korvelant::desktop::testing
