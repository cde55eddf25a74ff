/*
 * Runs one pass of Discord setup and tracks whether a Discord restart is owed. `run_discord_setup`
 * takes the setup-record lock and refuses when closing or not activated. Otherwise it hands a copy
 * of the record to `discord_setup_task` on the blocking pool. That pass first finishes any pending
 * recovery, then lists Discord processes, checks whether Discord already runs under the tunnel,
 * and otherwise restarts or waits. The returned record replaces the locked one, so record changes
 * pass through that lock.
 */
#include "korvelant/runtime/controller/discord_setup.hpp"

#include <utility>
#include <variant>

#include "korvelant/core/async.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/controller/lease_refresh.hpp"

namespace korvelant::runtime {

namespace {

namespace asio = boost::asio;
namespace outcomes = discord_outcomes;

bool owed_under_cancelled_token(const RestartNeed& need) {
    const auto* owed = std::get_if<RestartOwed>(&need);
    return owed != nullptr && owed->token.is_cancelled();
}

DiscordSetupOutcome with_route(DiscordSetupOutcome outcome, bool uses_route) {
    outcome.uses_route = uses_route;
    return outcome;
}

// Rules 10 to 14 of a setup pass: wait for a launch, or restart Discord. `running` is the Discord
// found by the listing.
DiscordSetupOutcome restart_or_wait(DiscordSetupRecord& record, const DesktopPlatform& platform,
                                    const std::optional<DiscordProcess>& running, bool consent,
                                    const CancelToken& token, Instant now) {
    // After a launch, a routed Discord would have returned configured earlier, so a listed one
    // failed to take the proxy. An unlisted one counts as starting until start_timeout; with a 30
    // s timeout, a pass 31 s after launch fails.
    if (record.launched_at) {
        if (running) return discord_failure_outcome(record, outcomes::k_missing_proxy);
        if (now - *record.launched_at >= record.start_timeout) {
            return discord_failure_outcome(record, outcomes::k_start_timeout);
        }
        return outcomes::k_starting;
    }
    // With no Discord running, no consent and no restart owed, nothing is started and the pass
    // just waits.
    if (!running && !consent && !std::holds_alternative<RestartOwed>(record.restart_need)) return outcomes::k_waiting;

    // The launcher is checked before anything is stopped, so Discord is not closed when it cannot
    // be reopened.
    if (!platform.check_launcher()) return discord_failure_outcome(record, outcomes::k_launcher_unavailable);
    if (token.is_cancelled()) return outcomes::k_cancelled;
    if (running) {
        const auto stopped = platform.stop_discord_for_recovery(*running, record.stop_timeout, token);
        if (!stopped) return discord_failure_outcome(record, outcomes::k_stop_failed);
        switch (*stopped) {
            case StopOutcome::cancelled: return outcomes::k_cancelled;
            case StopOutcome::signalled:
                // Whether or not Discord has exited yet: a later pass reopens it once it has.
                record.launched_at.reset();
                return outcomes::k_closing;
            // Discord already exited, so control falls through to the direct launch below.
            case StopOutcome::already_exited: break;
        }
    }
    if (!platform.launch_discord_direct()) return discord_failure_outcome(record, outcomes::k_launch_failed);
    // A successful launch settles the restart need even if the token was cancelled meanwhile.
    record.restart_need = RestartNotNeeded{};
    // A launch finished under a cancelled token is not timed, so no later pass counts it toward
    // start_timeout.
    if (token.is_cancelled()) {
        record.launched_at.reset();
        return outcomes::k_launched_after_cancel;
    }
    record.launched_at = now;
    return outcomes::k_launched;
}

asio::awaitable<bool> tunnel_session_running(DesktopController& controller) {
    auto slot = co_await controller.tunnel_session.lock();
    co_return *slot != nullptr;
}

}  // namespace

// Finishes a recovery restart. It does nothing when recovery is not owned and gives a progress
// message while the old Discord runs. Once Discord has exited it relaunches directly unless
// paused. A failed clear of the recovery pauses the record and returns that error.
RelaunchStep relaunch_discord(DiscordSetupRecord record, const DesktopPlatform& platform, Instant now) {
    const auto status = platform.recovery_exit_status();
    if (!status) return {std::move(record), std::unexpected(status.error())};
    switch (status->state) {
        // Nullopt tells the caller no recovery is in play, so the normal pass continues.
        case RecoveryState::not_owned: return {std::move(record), std::nullopt};
        case RecoveryState::running: return {std::move(record), recovery_progress_message()};
        case RecoveryState::exited: break;
    }
    if (record.paused) {
        auto outcome = discord_failure_outcome(record, outcomes::k_reopen_failed);
        return {std::move(record), outcome};
    }
    if (!platform.launch_discord_direct()) {
        auto outcome = discord_failure_outcome(record, outcomes::k_reopen_failed);
        return {std::move(record), outcome};
    }
    if (auto cleared = platform.clear_recovery(); !cleared) {
        record.paused = true;
        return {std::move(record), std::unexpected(std::move(cleared.error()))};
    }
    record.restart_need = RestartNotNeeded{};
    record.launched_at = now;
    return {std::move(record), outcomes::k_reopened};
}

SetupStep discord_setup_task(DiscordSetupRecord record, const DesktopPlatform& platform, bool relaunch_allowed,
                             bool consent, const CancelToken& token, const core::MonotonicClock& clock) {
    // One instant is read per pass and used for every timeout comparison in it.
    const Instant now = clock.now();
    auto relaunched = relaunch_discord(std::move(record), platform, now);
    record = std::move(relaunched.record);
    // A status error reports recovery pending, not a failure; any recovery outcome ends the pass.
    if (!relaunched.result) return {std::move(record), outcomes::k_recovery_pending};
    if (*relaunched.result) return {std::move(record), **relaunched.result};

    if (owed_under_cancelled_token(record.restart_need)) record.restart_need = RestartUnknown{};

    const auto listed = platform.discord_processes();
    if (!listed) {
        // A failed listing within start_timeout of a launch is retried; after that, or with no
        // launch, it fails and pauses setup.
        if (record.launched_at && now - *record.launched_at < record.start_timeout) {
            return {std::move(record), outcomes::k_inspect_failed_retrying};
        }
        auto outcome = discord_failure_outcome(record, outcomes::k_inspect_failed);
        return {std::move(record), outcome};
    }
    const std::optional<DiscordProcess>& running = *listed;

    // Only an unknown need is resolved here: a running Discord owes a restart under this token,
    // and none running means no restart is needed.
    if (relaunch_allowed && !token.is_cancelled() && std::holds_alternative<RestartUnknown>(record.restart_need)) {
        if (running) {
            record.restart_need = RestartOwed{token};
        } else {
            record.restart_need = RestartNotNeeded{};
        }
    }
    // A Discord started without a proxy auto-config while nothing is owed already runs under the tunnel.
    const bool under_tunnel =
        running && !running->pac_url && std::holds_alternative<RestartNotNeeded>(record.restart_need);

    if (!relaunch_allowed) {
        return {std::move(record), under_tunnel ? outcomes::k_relaunch_paused_on_route : outcomes::k_relaunch_paused};
    }
    if (token.is_cancelled()) return {std::move(record), with_route(outcomes::k_cancelled, under_tunnel)};
    // Discord is already routed, so the pause and launch timer are cleared and setup is done.
    if (under_tunnel) {
        record.paused = false;
        record.launched_at.reset();
        return {std::move(record), outcomes::k_configured};
    }
    if (record.paused) return {std::move(record), outcomes::k_auto_setup_blocked};
    auto outcome = restart_or_wait(record, platform, running, consent, token, now);
    return {std::move(record), outcome};
}

asio::awaitable<std::expected<DiscordSetupOutcome, std::string>> run_discord_setup(DesktopController& controller,
                                                                                    CancelToken token, bool consent,
                                                                                    bool relaunch_allowed) {
    const std::shared_ptr<DesktopPlatform> platform = controller.platform;
    // The record lock is held across the blocking pass, so passes and other users of the record
    // run one at a time.
    auto record = co_await controller.discord_setup.lock();
    if (controller.closing.load()) co_return std::unexpected(std::string{k_app_closing});
    bool refused = false;
    {
        auto state = controller.write_state();
        const bool update_required = apply_update_requirement(controller.config.app_version, *state);
        refused = update_required || state->status == DesktopStatus::not_activated ||
                  state->status == DesktopStatus::update_available;
    }
    if (refused) co_return std::unexpected(std::string{k_setup_needs_activation});
    // Consent clears an earlier pause, letting setup act again after a failure.
    if (consent) reset_discord_setup_record(*record);

    // The pool task works on a copy of the record; the result replaces the locked record only
    // after it returns.
    auto step = [copy = *record, platform, relaunch_allowed, consent, token, clock = controller.options().clock] {
        return discord_setup_task(copy, *platform, relaunch_allowed, consent, token, *clock);
    };
    auto done = co_await core::run_blocking(controller.blocking(), std::move(step));
    if (!done) co_return std::unexpected(std::string{core::task_error_text(done.error())});
    *record = std::move(done->record);
    co_return done->outcome;
}

asio::awaitable<bool> inspect_discord_process(DesktopController& controller) {
    auto list = [platform = controller.platform] { return platform->discord_processes(); };
    const auto listed = co_await core::run_blocking(controller.blocking(), std::move(list));
    // True only when the task ran, the listing succeeded and a Discord was found; any failure
    // counts as no Discord.
    co_return listed && *listed && (*listed)->has_value();
}

asio::awaitable<bool> assess_restart_need(DesktopController& controller, CancelToken token, bool consent) {
    // The tunnel slot is read before the record lock is taken; the two are never held together
    // here.
    const bool session_running = co_await tunnel_session_running(controller);
    bool assess = false;
    {
        auto record = co_await controller.discord_setup.lock();
        assess = !token.is_cancelled() &&
                 (!session_running || consent || std::holds_alternative<RestartUnknown>(record->restart_need) ||
                  owed_under_cancelled_token(record->restart_need));
    }
    // Skipped when cancelled, or when a session runs without consent and the need is settled; true
    // then leaves the need unchanged.
    if (!assess) co_return true;

    const bool discord_running = co_await inspect_discord_process(controller);

    // The listing ran without the record lock, so the token is re-checked and the need re-read
    // under it.
    auto record = co_await controller.discord_setup.lock();
    if (token.is_cancelled()) co_return false;
    auto& need = record->restart_need;
    if (owed_under_cancelled_token(need)) need = RestartUnknown{};
    // With no session running, an earlier not-needed verdict is dropped, so a running Discord is
    // owed a restart again.
    if (std::holds_alternative<RestartNotNeeded>(need) && !session_running) need = RestartUnknown{};
    // Consent owes a restart under this token even when no Discord is running.
    if (consent || (discord_running && std::holds_alternative<RestartUnknown>(need))) need = RestartOwed{token};
    co_return true;
}

}  // namespace korvelant::runtime
