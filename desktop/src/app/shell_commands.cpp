#include "korvelant/desktop/app/shell_commands.hpp"

#include <spdlog/logger.h>

#include "korvelant/desktop/startup/logging.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/store/stored_state.hpp"

namespace korvelant::desktop {

namespace {

// Writes the record while the caller still holds the state lock for writing, so no commit of the
// authorisation can land between the change and its save and be overwritten by an older copy. The
// write's failure is not shown: the change holds in memory until the next save.
void save_locked(const runtime::DesktopController& controller, const runtime::StoredState& stored) {
    (void)runtime::save_stored_state(controller.config_dir, stored);
}

runtime::DesktopSnapshot publish_current(ShellApp& app, runtime::DesktopRuntimeState& state) {
    auto snapshot = state.controller->current_snapshot();
    runtime::publish_snapshot(state, app, snapshot);
    return snapshot;
}

}  // namespace

std::expected<runtime::DesktopSnapshot, std::string> acknowledge_relaunch_notice(ShellApp& app,
                                                                                 runtime::DesktopRuntimeState& state) {
    auto& controller = *state.controller;
    // The GUI thread only tries: whoever holds the lock may be waiting on Discord.
    auto operation = controller.discord_setup.try_lock();
    if (!operation) return std::unexpected(std::string{k_discord_restarting});
    if (controller.closing.load()) return std::unexpected(std::string{k_discord_restarting_first});
    const auto recovery = controller.platform->recovery_exit_status();
    if (!recovery) return std::unexpected(recovery.error().render());
    if (recovery->state != runtime::RecoveryState::not_owned) {
        return std::unexpected(std::string{k_discord_restarting_first});
    }

    {
        auto locked = controller.write_state();
        if (!locked->stored.relaunch_notice_acked) {
            (void)controller.renew_cancel_token();
            runtime::reset_discord_setup_record(**operation);
        }
        locked->stored.relaunch_notice_acked = true;
        save_locked(controller, locked->stored);
    }
    operation->unlock();
    return publish_current(app, state);
}

runtime::DesktopSnapshot set_start_at_login(ShellApp& app, runtime::DesktopRuntimeState& state, bool enabled) {
    // Before any lock: the entry is a file write.
    if (auto registered = app.facilities().set_autostart(enabled); !registered) {
        logger(k_log_target)
            ->warn("autostart backend unavailable; persisting preference only error={} enabled={}", registered.error(),
                   enabled);
    }
    {
        auto locked = state.controller->write_state();
        locked->stored.start_at_login = enabled;
        save_locked(*state.controller, locked->stored);
    }
    return publish_current(app, state);
}

}  // namespace korvelant::desktop
