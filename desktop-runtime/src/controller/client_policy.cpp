/*
 * Applies a fetched client policy to the controller's state through a narrower PolicyStateView,
 * and fetches that policy when it is due. The state's fields are moved into the view, changed by
 * apply_client_policy and moved back, so a policy can touch only the fields copied here.
 * refresh_client_policy checks due-ness under a read guard, fetches with no guard held, and
 * applies the answer under a write guard.
 */
#include "korvelant/runtime/controller/client_policy.hpp"

#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/session/client_policy_apply.hpp"

namespace korvelant::runtime {

namespace {

// Only the three statuses a policy acts on keep their identity; every other status becomes
// `other`.
PolicyStatus policy_status(DesktopStatus status) {
    switch (status) {
        case DesktopStatus::not_activated: return PolicyStatus::not_activated;
        case DesktopStatus::waiting_for_discord: return PolicyStatus::waiting_for_discord;
        case DesktopStatus::update_available: return PolicyStatus::update_available;
        default: return PolicyStatus::other;
    }
}

}  // namespace

void apply_client_policy_to_state(ControllerState& state, ClientPolicy policy, std::string_view app_version,
                                  Instant now) {
    // From here to the write-back, the moved fields of `state` hold moved-from values, so nothing
    // may read them until this function returns.
    PolicyStateView view;
    view.status = policy_status(state.status);
    view.has_device_token = state.secrets.device_token.has_value();
    view.status_label = std::move(state.status_label);
    view.status_detail = std::move(state.status_detail);
    view.healthy = state.healthy;
    view.error_code = std::move(state.error_code);
    view.policy_notice = std::move(state.policy_notice);
    view.policy = std::move(state.policy);
    view.policy_checked_at = state.policy_checked_at;

    apply_client_policy(view, std::move(policy), app_version, now);

    // `other` leaves the status as it was: a connecting controller, for example, stays connecting
    // unless the policy chose one of the three statuses.
    switch (view.status) {
        case PolicyStatus::not_activated: state.status = DesktopStatus::not_activated; break;
        case PolicyStatus::waiting_for_discord: state.status = DesktopStatus::waiting_for_discord; break;
        case PolicyStatus::update_available: state.status = DesktopStatus::update_available; break;
        case PolicyStatus::other: break;
    }
    state.status_label = std::move(view.status_label);
    state.status_detail = std::move(view.status_detail);
    state.healthy = view.healthy;
    state.error_code = std::move(view.error_code);
    state.policy_notice = std::move(view.policy_notice);
    state.policy = std::move(view.policy);
    state.policy_checked_at = view.policy_checked_at;
}

boost::asio::awaitable<std::expected<void, ApiError>> refresh_client_policy(DesktopController& controller, bool force) {
    {
        // The read guard lives only in this block, so the state is not held while the fetch is
        // awaited.
        auto state = controller.read_state();
        if (!client_policy_due(force, state->policy_checked_at, controller.now())) co_return std::expected<void, ApiError>{};
    }
    // Nothing keeps two callers from fetching at once; each applies its own answer in turn.
    auto policy = co_await controller.api->client_policy();
    // A failed fetch returns its error and leaves the state untouched.
    if (!policy) co_return std::unexpected(std::move(policy.error()));
    auto state = controller.write_state();
    apply_client_policy_to_state(*state, std::move(*policy), controller.config.app_version, controller.now());
    co_return std::expected<void, ApiError>{};
}

}  // namespace korvelant::runtime
