/*
 * Decides when the client policy is due for another check and folds a fetched policy into the
 * panel's status view. apply_client_policy first stamps the check time. When the running version
 * is no longer below the minimum, it takes the view out of the update-required state. It then
 * picks one notice by priority: required update, maintenance, newer version available, or none.
 * The policy is moved into the view last, after its strings have been read.
 */
#include "korvelant/runtime/session/client_policy_apply.hpp"

#include "korvelant/runtime/controller/desktop_status.hpp"
#include "korvelant/runtime/session/version.hpp"

namespace korvelant::runtime {

bool client_policy_due(bool force, std::optional<core::MonotonicClock::time_point> checked_at,
                       core::MonotonicClock::time_point now) {
    // A forced check, or a view never checked, is always due; otherwise the elapsed time is
    // truncated to whole seconds, so the interval counts only once that many full seconds have
    // passed.
    if (force || !checked_at) return true;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *checked_at);
    return elapsed >= k_policy_refresh_interval;
}

void apply_client_policy(PolicyStateView& state, ClientPolicy policy, std::string_view app_version,
                         core::MonotonicClock::time_point now) {
    // Stamped first, so a policy that changes no status still restarts the refresh timer used by
    // client_policy_due.
    state.policy_checked_at = now;

    // version_lower is false when either text fails to parse, so an unreadable version never
    // forces the update-required state.
    const bool below_minimum = version_lower(app_version, policy.min_supported_version);
    // Only a view already in update_available is moved here; a view in any other status keeps it.
    if (state.status == PolicyStatus::update_available && !below_minimum) {
        // A device without a token has nothing to wait for: it goes back to where pairing starts,
        // or the panel would offer no way to pair until the program restarts.
        if (state.has_device_token) {
            state.status = PolicyStatus::waiting_for_discord;
            state.status_label = "Aguardando o Discord";
            state.status_detail = "Pronto para configurar o Discord.";
        } else {
            state.status = PolicyStatus::not_activated;
            state.status_label = k_not_activated_label;
            state.status_detail = k_not_activated_detail;
        }
        state.healthy = false;
        // Clears the error code, such as the update_required one set below on an earlier call.
        state.error_code.reset();
    }

    // The version texts go into the notices exactly as they came, 'v' prefixes and all.
    if (below_minimum) {
        state.status = PolicyStatus::update_available;
        state.status_label = "Atualização necessária";
        state.status_detail = "A versão " + std::string{app_version} + " não é mais suportada. Atualize para a versão " +
                              policy.latest_version + ".";
        state.policy_notice = "Nova versão obrigatória disponível: v" + policy.latest_version + ".";
        state.healthy = false;
        state.error_code = "update_required";
    } else if (policy.maintenance_mode) {
        // Reached only when the version meets the minimum; a policy without a message falls back
        // to a fixed text.
        state.policy_notice = policy.maintenance_message.value_or("Serviço em manutenção temporária.");
    } else if (version_lower(app_version, policy.latest_version)) {
        state.policy_notice = "Versão v" + policy.latest_version + " disponível para download.";
    } else {
        // None of the cases applies, so a notice left from an earlier policy is dropped.
        state.policy_notice.reset();
    }

    // Moved last because the branches above read the policy's version strings.
    state.policy = std::move(policy);
}

bool policy_allows_automatic_relaunch(const std::optional<ClientPolicy>& policy) noexcept {
    // With no policy fetched yet, relaunch is allowed; with one, it needs the flag on and
    // maintenance off.
    return !policy || (policy->auto_relaunch_enabled && !policy->maintenance_mode);
}

}  // namespace korvelant::runtime
