#include "korvelant/runtime/controller/restart_upkeep.hpp"

#include <utility>

#include "korvelant/core/async.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/controller/discord_setup.hpp"

namespace korvelant::runtime {

namespace {

namespace asio = boost::asio;

bool not_owned(const std::expected<RecoveryStatus, DiscordProcessError>& status) {
    return status && status->state == RecoveryState::not_owned;
}

// The outcome of a pending restart whose state cannot be read. The platform's own text is not shown.
void report_pending(DesktopController& controller, AsyncGuard<DiscordSetupRecord>& record) {
    record.unlock();
    apply_discord_outcome(controller, discord_outcomes::k_recovery_pending);
}

}  // namespace

asio::awaitable<bool> maintain_discord(DesktopController& controller, bool consent) {
    const std::shared_ptr<DesktopPlatform> platform = controller.platform;
    // This first look takes no lock: a pass without a pending restart must cost nothing.
    if (not_owned(platform->recovery_exit_status())) co_return false;
    controller.write_state()->healthy = false;

    auto record = co_await controller.discord_setup.lock();
    if (consent) reset_discord_setup_record(*record);
    const auto owned = platform->recovery_exit_status();
    if (!owned) {
        report_pending(controller, record);
        co_return true;
    }
    if (owned->state == RecoveryState::not_owned) co_return true;
    const bool restart_cancelled = owned->cancelled;
    const CancelToken current = controller.current_cancel_token();

    auto step = [copy = *record, platform, clock = controller.options().clock] {
        return relaunch_discord(copy, *platform, clock->now());
    };
    auto done = co_await core::run_blocking(controller.blocking(), std::move(step));
    if (!done) {
        report_pending(controller, record);
        co_return true;
    }
    *record = std::move(done->record);
    if (!done->result) {
        report_pending(controller, record);
        co_return true;
    }
    if (!*done->result) co_return true;

    const DiscordSetupOutcome outcome = **done->result;
    apply_discord_outcome(controller, outcome);
    // The operation that began the restart was cancelled or replaced while Discord was closing: the
    // reopened Discord stays, and the user decides again.
    if (!outcome.error_code && !outcome.failed && (restart_cancelled || current.is_cancelled()) &&
        not_owned(platform->recovery_exit_status())) {
        mark_waiting_for_discord(controller);
    }
    co_return true;
}

void mark_waiting_for_discord(DesktopController& controller) {
    {
        auto state = controller.write_state();
        state->stored.relaunch_notice_acked = false;
        state->healthy = false;
        switch (state->status) {
            case DesktopStatus::configuring:
            case DesktopStatus::configured:
            case DesktopStatus::paused:
            case DesktopStatus::error:
                state->set_status(DesktopStatus::waiting_for_discord, "Aguardando o Discord",
                                  "Pronto para configurar o Discord.");
                state->error_code.reset();
                break;
            default: break;
        }
        // Saved under the lock: a lease commit or revocation that lands meanwhile is never
        // overwritten on disk by an older copy.
        (void)save_stored_state(controller.config_dir, state->stored);
    }
}

}  // namespace korvelant::runtime
