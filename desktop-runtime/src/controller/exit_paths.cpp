#include "korvelant/runtime/controller/exit_paths.hpp"

#include <utility>

#include "korvelant/core/async.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/controller/discord_setup.hpp"
#include "korvelant/runtime/controller/restart_upkeep.hpp"
#include "korvelant/runtime/controller/session_slot.hpp"

namespace korvelant::runtime {

namespace {

namespace asio = boost::asio;

using Done = std::expected<void, DiscordProcessError>;

// What an exit cancelled: the authorisation generation it began under and the token it cancelled
// last, which a refusal hands back.
struct CancelledWork {
    std::uint64_t generation = 0;
    CancelToken token;
};

CancelledWork stop_current_work(DesktopController& controller) {
    CancelToken cancelled = controller.cancel_current_operation();
    auto state = controller.write_state();
    state->healthy = false;
    return {state->authorization_generation, std::move(cancelled)};
}

// A refused exit hands the work it cancelled back to the upkeep: the token is renewed under the
// commit lock, as an approved pairing renews it. Not when the authorisation moved since the exit
// began or no device is paired (a sign-out or revocation meant that cancellation), nor once an
// exit goes ahead, nor when the token is no longer the one the exit cancelled: while this waited
// for the commit lock, an acknowledged relaunch notice may have renewed it and a setup may run with
// the new one. Runs on the blocking pool, where the commit lock may be waited for as long as a
// Secret Service prompt stays open.
void resume_after_refused_exit(DesktopController& controller, const CancelledWork& cancelled) {
    auto commit = controller.lock_authorization_commit();
    auto state = controller.write_state();
    if (controller.closing.load()) return;
    if (state->authorization_generation != cancelled.generation || !state->secrets.device_token) return;
    if (!controller.current_cancel_token().same_as(cancelled.token)) return;
    (void)controller.renew_cancel_token();
}

asio::awaitable<void> resume_after_refusal(DesktopController& controller, CancelledWork cancelled) {
    auto resume = [&controller, cancelled = std::move(cancelled)] { resume_after_refused_exit(controller, cancelled); };
    (void)co_await core::run_blocking(controller.blocking(), std::move(resume));
}

// Reopens the owned restart's Discord once it has exited; a restart still owned afterwards is an
// error, since the direct restore must leave nothing behind.
Done finish_owned_restart(DiscordSetupRecord& record, const DesktopPlatform& platform, Instant now) {
    record.paused = false;
    auto relaunched = relaunch_discord(std::move(record), platform, now);
    record = std::move(relaunched.record);
    if (!relaunched.result) return std::unexpected(std::move(relaunched.result.error()));
    const auto owned = platform.recovery_exit_status();
    if (!owned) return std::unexpected(owned.error());
    if (owned->state != RecoveryState::not_owned) {
        return std::unexpected(DiscordProcessError::stop_failed("Discord recovery is still pending"));
    }
    return {};
}

Done restore_unowned(DiscordSetupRecord& record, const DesktopPlatform& platform, const CancelToken& token,
                     Instant now) {
    const auto listed = platform.discord_processes();
    if (!listed) return std::unexpected(listed.error());
    const std::optional<DiscordProcess>& running = *listed;
    if (!running) return platform.launch_discord();
    if (!running->pac_url) return {};
    const auto stopped = platform.stop_discord_for_recovery(*running, record.stop_timeout, token);
    if (!stopped) return std::unexpected(stopped.error());
    switch (*stopped) {
        case StopOutcome::already_exited: return platform.launch_discord();
        case StopOutcome::signalled: return finish_owned_restart(record, platform, now);
        case StopOutcome::cancelled: break;
    }
    // The command's own token is never cancelled; a stop that says so did not stop Discord.
    return std::unexpected(DiscordProcessError::stop_failed("Discord recovery is still pending"));
}

// The first phase of `restore_direct_and_quit`: Discord restored and the session stopped, or the
// text that refuses the exit.
asio::awaitable<std::expected<void, std::string>> restore_direct_steps(DesktopController& controller) {
    const CancelToken own_token;
    const std::shared_ptr<DesktopPlatform> platform = controller.platform;
    auto record = co_await controller.discord_setup.lock();
    if (controller.closing.load()) co_return std::unexpected(std::string{k_app_closing});

    auto step = [copy = *record, platform, own_token, clock = controller.options().clock] {
        return restore_discord_direct(copy, *platform, own_token, clock->now());
    };
    auto done = co_await core::run_blocking(controller.blocking(), std::move(step));
    if (!done) co_return std::unexpected(std::string{core::task_error_text(done.error())});
    *record = std::move(done->record);
    if (done->result) {
        co_await shutdown_controller(controller);
        co_return std::expected<void, std::string>{};
    }
    if (const auto owned = platform->recovery_exit_status(); owned && owned->state == RecoveryState::not_owned) {
        mark_waiting_for_discord(controller);
    }
    co_return std::unexpected(done->result.error().render());
}

asio::awaitable<std::expected<void, std::string>> restore_direct(DesktopController& controller) {
    CancelledWork cancelled = stop_current_work(controller);
    auto restored = co_await restore_direct_steps(controller);
    if (!restored) co_await resume_after_refusal(controller, std::move(cancelled));
    co_return restored;
}

// The ordinary exit after its first cancel: the operation lock, held, once nothing of Discord is owned.
asio::awaitable<std::expected<OperationLock, std::string>> hand_over_for_exit(DesktopController& controller,
                                                                             CancelledWork& cancelled) {
    const std::shared_ptr<DesktopPlatform> platform = controller.platform;
    auto record = co_await controller.discord_setup.lock();
    // Work that began while this exit waited for the lock sees itself cancelled too.
    cancelled.token = controller.cancel_current_operation();

    DiscordSetupRecord copy = *record;
    reset_discord_setup_record(copy);
    auto step = [copy = std::move(copy), platform, clock = controller.options().clock] {
        return relaunch_discord(copy, *platform, clock->now());
    };
    auto done = co_await core::run_blocking(controller.blocking(), std::move(step));
    if (!done) co_return std::unexpected(std::string{core::task_error_text(done.error())});
    *record = std::move(done->record);
    if (!done->result) co_return std::unexpected(done->result.error().render());
    if (*done->result) apply_discord_outcome(controller, **done->result);

    const auto owned = platform->recovery_exit_status();
    if (!owned) co_return std::unexpected(owned.error().render());
    if (owned->state != RecoveryState::not_owned) co_return std::unexpected(std::string{k_discord_still_closing});
    controller.closing.exchange(true);
    co_return std::move(record);
}

}  // namespace

asio::awaitable<std::expected<OperationLock, std::string>> restore_discord_before_exit(DesktopController& controller) {
    CancelledWork cancelled = stop_current_work(controller);
    auto handed = co_await hand_over_for_exit(controller, cancelled);
    if (!handed) co_await resume_after_refusal(controller, std::move(cancelled));
    co_return handed;
}

asio::awaitable<void> shutdown_controller(DesktopController& controller) {
    controller.cancel_current_operation();
    co_await stop_tunnel(controller);
}

RestoreStep restore_discord_direct(DiscordSetupRecord record, const DesktopPlatform& platform,
                                   const CancelToken& token, Instant now) {
    record.launched_at.reset();
    const auto owned = platform.recovery_exit_status();
    if (!owned) return {std::move(record), std::unexpected(owned.error())};
    Done result = owned->state != RecoveryState::not_owned ? finish_owned_restart(record, platform, now)
                                                           : restore_unowned(record, platform, token, now);
    return {std::move(record), std::move(result)};
}

asio::awaitable<std::expected<void, std::string>> quit_app(DesktopController& controller, ShellPort& shell) {
    auto lock = co_await restore_discord_before_exit(controller);
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    co_await shutdown_controller(controller);
    shell.request_exit(0);
    lock->unlock();
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> restore_direct_and_quit(DesktopController& controller,
                                                                          ShellPort& shell) {
    if (auto restored = co_await restore_direct(controller); !restored) co_return restored;
    co_return co_await quit_app(controller, shell);
}

}  // namespace korvelant::runtime
