#include "korvelant/runtime/controller/connection_upkeep.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <variant>

#include "korvelant/core/async.hpp"
#include "korvelant/runtime/controller/client_policy.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/controller/discord_outcome.hpp"
#include "korvelant/runtime/controller/discord_setup.hpp"
#include "korvelant/runtime/controller/lease_refresh.hpp"
#include "korvelant/runtime/controller/relay_route.hpp"
#include "korvelant/runtime/controller/restart_upkeep.hpp"
#include "korvelant/runtime/controller/session_slot.hpp"
#include "korvelant/runtime/controller/tunnel_failure.hpp"

namespace korvelant::runtime {

namespace {

namespace asio = boost::asio;
using protocol::TunnelError;
using protocol::TunnelStatus;
using StartResult = std::expected<std::unique_ptr<TunnelSessionHandle>, TunnelError>;

// The start lost to the watcher: the token was cancelled or the program began to close.
struct StartAbandoned {};
using StartEnd = std::variant<std::unique_ptr<TunnelSessionHandle>, TunnelError, StartAbandoned>;

bool must_give_up(const DesktopController& controller, const CancelToken& token) {
    return token.is_cancelled() || controller.closing.load();
}

// Looks at the token and `closing` every watch period of the controller's time; ends once either
// says to give up.
asio::awaitable<void> watch_for_abandon(DesktopController& controller, CancelToken token) {
    auto next = controller.now();
    while (!must_give_up(controller, token)) {
        next += controller.options().watch_period;
        co_await controller.waits().sleep_until(next);
    }
}

asio::awaitable<StartResult> start_session(std::shared_ptr<TunnelClient> client, TunnelSettings settings,
                                           core::SecretString device_token, RepairProgress progress) {
    co_return co_await client->start_tunnel_session(std::move(settings), std::move(device_token), std::move(progress));
}

// The start runs as a task of its own, raced against the watcher. A lost start is aborted and never
// awaited: it may be waiting for the blocking pool, and the caller holds the session slot's lock.
// Whatever it yields after that is released with the task, never stored.
asio::awaitable<StartEnd> start_watched(DesktopController& controller, const CancelToken& token,
                                        const core::SecretString& device_token) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    RepairProgress progress = [&controller](bool repairing) { report_engine_repair_progress(controller, repairing); };
    auto start = core::AbortableTask<StartResult>::spawn(
        strand, start_session(controller.options().tunnel, controller.config.tunnel, device_token,
                              std::move(progress)));
    auto race = core::first_of(start.join(), watch_for_abandon(controller, token));
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) {
        start.abort();
        co_return StartAbandoned{};
    }
    auto joined = std::move(std::get<0>(outcome));
    // The task cannot be aborted by anyone else; an escaped exception is a failed start.
    if (!joined) co_return TunnelError::of(protocol::TunnelFailureKind::unavailable);
    if (!*joined) co_return std::move(joined->error());
    co_return std::move(**joined);
}

// The session's answer to a check, or `network` without stage when the check limit passes first;
// the check is cancelled and unwound before this returns.
asio::awaitable<std::expected<TunnelStatus, TunnelError>> check_bounded(DesktopController& controller,
                                                                        TunnelSessionHandle& session) {
    const auto deadline = controller.now() + controller.options().check_limit;
    auto both = core::first_of(session.check_tunnel_session(), controller.waits().sleep_until(deadline));
    auto outcome = co_await std::move(both);
    if (outcome.index() == 1) co_return std::unexpected(TunnelError::of(protocol::TunnelFailureKind::network));
    co_return std::move(std::get<0>(outcome));
}

// The failure report blocks new starts, but only after the slot is free (and, for a failed
// session, after its stop, which may take the session's own limit). An upkeep waiting for the slot
// would start a session in between: block first.
void block_before_freeing_the_slot(DesktopController& controller) { controller.tunnel_retry_blocked.exchange(true); }

bool relaunch_allowed(const ControllerState& state) {
    if (!state.stored.relaunch_notice_acked) return false;
    return !state.policy || (state.policy->auto_relaunch_enabled && !state.policy->maintenance_mode);
}

}  // namespace

bool connection_check_due(bool force, const std::optional<Instant>& checked_at, Instant now) {
    if (force || !checked_at) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(now - *checked_at) >= std::chrono::seconds{60};
}

asio::awaitable<DesktopSnapshot> ensure_connection(DesktopController& controller, bool consent, bool force) {
    // A Discord restart begun by the program comes first; a run with consent may reopen it.
    if (co_await maintain_discord(controller, consent)) co_return controller.current_snapshot();

    (void)co_await refresh_client_policy(controller, false);
    if (controller.closing.load()) co_return controller.current_snapshot();
    if (!controller.read_state()->secrets.device_token) co_return controller.current_snapshot();
    (void)co_await refresh_lease(controller, force);

    bool may_run = false;
    bool allowed = false;
    std::optional<core::SecretString> device_token;
    {
        auto state = controller.write_state();
        const bool update_required = apply_update_requirement(controller.config.app_version, *state);
        if (consent) {
            state->stored.relaunch_notice_acked = true;
            // A short synchronous write; a failed save leaves the flag set in memory.
            (void)save_stored_state(controller.config_dir, state->stored);
        }
        device_token = state->secrets.device_token;
        allowed = relaunch_allowed(*state);
        may_run = !update_required && has_relay_route(*state, controller.server_now());
    }
    if (!may_run || !device_token) {
        co_await stop_tunnel(controller);
        co_return controller.current_snapshot();
    }
    if (!allowed && !force) co_return controller.current_snapshot();

    const CancelToken token = controller.current_cancel_token();
    if (token.is_cancelled()) co_return controller.current_snapshot();
    if (allowed && !co_await assess_restart_need(controller, token, consent)) {
        co_return controller.current_snapshot();
    }

    std::optional<TunnelError> failure;
    {
        auto slot = co_await controller.tunnel_session.lock();
        if (!*slot) {
            if (controller.tunnel_retry_blocked.load()) co_return controller.current_snapshot();
            {
                auto state = controller.write_state();
                state->set_status(DesktopStatus::connecting, k_connecting_label, k_connecting_detail);
                state->healthy = false;
            }
            auto started = co_await start_watched(controller, token, *device_token);
            if (std::holds_alternative<StartAbandoned>(started)) co_return controller.current_snapshot();
            if (auto* error = std::get_if<TunnelError>(&started)) {
                TunnelError reported = std::move(*error);
                block_before_freeing_the_slot(controller);
                slot.unlock();
                report_tunnel_failure(controller, std::move(reported));
                co_return controller.current_snapshot();
            }
            *slot = std::move(std::get<std::unique_ptr<TunnelSessionHandle>>(started));
        }

        const bool due = connection_check_due(force, controller.read_state()->connection_checked_at, controller.now());
        std::expected<TunnelStatus, TunnelError> checked = std::unexpected(TunnelError::protocol());
        if (due) {
            controller.write_state()->connection_checked_at = controller.now();
            checked = co_await check_bounded(controller, **slot);
        } else {
            checked = (*slot)->tunnel_status_snapshot();
        }
        if (checked && !tunnel_is_verified(*checked)) checked = std::unexpected(verification_failure(*checked));

        if (!checked) {
            failure = std::move(checked.error());
            std::unique_ptr<TunnelSessionHandle> failed = std::move(*slot);
            block_before_freeing_the_slot(controller);
            slot.unlock();
            (void)co_await stop_tunnel_session(std::move(failed));
        }
    }
    if (failure) {
        report_tunnel_failure(controller, std::move(*failure));
        co_return controller.current_snapshot();
    }

    if (must_give_up(controller, token)) {
        co_await stop_tunnel(controller);
        co_return controller.current_snapshot();
    }
    {
        auto state = controller.write_state();
        state->relay_verified = true;
        state->relay_check_code.reset();
        state->relay_check_message = std::string{k_tunnel_verified_message};
    }
    // An error text (closing, not activated, an update, a task that did not complete) changes nothing.
    auto outcome = co_await run_discord_setup(controller, token, consent, allowed);
    if (outcome) apply_discord_outcome(controller, *outcome);
    co_return controller.current_snapshot();
}

asio::awaitable<DesktopSnapshot> run_connection_check(DesktopController& controller) {
    controller.tunnel_retry_blocked.exchange(false);
    co_return co_await ensure_connection(controller, false, true);
}

asio::awaitable<DesktopSnapshot> configure_discord(DesktopController& controller) {
    controller.tunnel_retry_blocked.exchange(false);
    co_return co_await ensure_connection(controller, true, true);
}

asio::awaitable<std::expected<DesktopSnapshot, std::string>> check_compatibility(DesktopController& controller) {
    using Answer = std::expected<DesktopSnapshot, std::string>;
    {
        auto state = controller.write_state();
        if (!state->secrets.device_token) {
            state->set_status(DesktopStatus::checking_compatibility, k_checking_compatibility_label,
                              k_checking_compatibility_detail);
        }
    }
    auto check = [platform = controller.platform] { return platform->compatibility(); };
    auto report = co_await core::run_blocking(controller.blocking(), std::move(check));
    if (!report) co_return Answer{std::unexpect, core::task_error_text(report.error())};
    {
        auto state = controller.write_state();
        state->compatibility = std::move(*report);
        if (!state->secrets.device_token) {
            state->set_status(DesktopStatus::not_activated, k_not_activated_label, state->compatibility.summary);
        }
    }
    co_return controller.current_snapshot();
}

void report_engine_repair_progress(DesktopController& controller, bool repairing) {
    auto state = controller.write_state();
    if (state->status != DesktopStatus::connecting) return;
    if (repairing) {
        state->set_status(DesktopStatus::connecting, k_repairing_label, k_repairing_detail);
    } else {
        state->set_status(DesktopStatus::connecting, k_connecting_label, k_connecting_detail);
    }
}

}  // namespace korvelant::runtime
