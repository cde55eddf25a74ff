#include "korvelant/runtime/controller/lease_refresh.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "korvelant/core/async.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/controller/service_errors.hpp"
#include "korvelant/runtime/controller/session_slot.hpp"
#include "korvelant/runtime/session/version.hpp"

namespace korvelant::runtime {

namespace {

namespace asio = boost::asio;

constexpr std::string_view k_relay_lease_expired = "relay_lease_expired";
constexpr std::string_view k_server_verification_required = "server_verification_required";

// Whole seconds of monotonic time from `since` to `now`; 0 when the clock reads earlier.
std::uint64_t whole_seconds_since(Instant since, Instant now) {
    if (now <= since) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

// The lease counts as near its end when its expiry or the server time is unknown, or at most the
// renewal window is left (exactly the window included).
bool lease_near_end(const std::optional<core::UtcTime>& expires_at, const std::optional<core::UtcTime>& server_now) {
    if (!expires_at || !server_now) return true;
    if (*expires_at <= *server_now) return true;
    const auto left = expires_at->minus(*server_now);
    // A difference beyond 64 bits of nanoseconds is centuries away.
    if (!left) return false;
    return *left <= k_lease_renewal_window;
}

// Who holds the authorisation that the request was sent for.
bool same_authorization(const ControllerState& state, std::uint64_t generation, const core::SecretString& token) {
    return state.authorization_generation == generation && state.secrets.device_token &&
           *state.secrets.device_token == token;
}

void apply_lease_answer(DesktopController& controller, ControllerState& state, LeaseRefreshResponse answer) {
    auto& stored = state.stored;
    const auto& claims = answer.claims;
    const bool endpoint_changed = !(stored.relay_host && stored.relay_port && *stored.relay_host == claims.relay_host &&
                                    *stored.relay_port == claims.relay_port);
    const bool restores_lease = !state.lease_active;

    stored.device_id = answer.device_id;
    stored.relay_host = claims.relay_host;
    stored.relay_port = claims.relay_port;
    stored.lease_expires_at = claims.expires_at;
    state.secrets.lease_token = std::move(answer.lease_token);
    state.lease_active = true;
    if (answer.account) stored.account_email = std::move(answer.account->email);

    if (endpoint_changed || state.relay_verified == false) {
        state.relay_verified.reset();
        state.connection_checked_at.reset();
    }
    if (state.status == DesktopStatus::connecting || state.error_code == k_server_verification_required) {
        // Only an answer that brings the lease back tells the current work to stop: an unforced
        // refresh during a session start (also `connecting`) must not cancel that start.
        if (restores_lease) controller.renew_cancel_token();
        state.set_status(DesktopStatus::waiting_for_discord, "Aguardando o Discord", "Credencial do relay atualizada.");
    }
    if (state.error_code == k_relay_lease_expired || state.error_code == k_server_verification_required) {
        state.error_code.reset();
    }
}

// Runs on the blocking pool: the commit lock stays held from the comparison until both files are
// written, so no pairing, cancel or sign-out changes the authorisation in between.
void commit_lease_answer(DesktopController& controller, std::uint64_t generation, const core::SecretString& token,
                         LeaseRefreshResponse answer) {
    auto commit = controller.lock_authorization_commit();
    StoredSecrets secrets;
    {
        auto state = controller.write_state();
        if (!same_authorization(*state, generation, token)) return;
        apply_lease_answer(controller, *state, std::move(answer));
        // config.json is written only under the state lock, from the record in memory: no writer's
        // older copy can land after it. Failures are not reported, logged or retried before the
        // next refresh.
        (void)save_stored_state(controller.config_dir, state->stored);
        secrets = state->secrets;
    }
    // The Secret Service may wait for an unlock: never under the state lock.
    (void)save_stored_secrets(controller.credentials_store(), secrets);
}

bool is_revocation(const ApiError& error) {
    const auto* http = std::get_if<ApiError::Http>(&error.value);
    return http != nullptr && (http->code == "device_revoked" || http->code == "invalid_device_token");
}

void revoke_device(ControllerState& state, const ApiError& error) {
    ++state.authorization_generation;
    state.secrets = StoredSecrets{};
    state.lease_active = false;
    auto& stored = state.stored;
    stored.device_id.reset();
    stored.relay_host.reset();
    stored.relay_port.reset();
    stored.lease_expires_at.reset();
    stored.account_email.reset();
    state.set_status(DesktopStatus::not_activated, "Dispositivo revogado", api_error_message(error));
    state.healthy = false;
    state.error_code = api_error_code(error);
    state.relay_verified.reset();
    state.connection_checked_at.reset();
}

void record_lease_failure(ControllerState& state) {
    state.status = DesktopStatus::error;
    state.healthy = false;
    if (state.lease_active) {
        state.status_label = "Credencial expirada";
        state.status_detail = "Não foi possível renovar a credencial do relay.";
        state.error_code = k_relay_lease_expired;
    } else {
        state.status_label = "Confirme sua conexão";
        state.status_detail =
            "Não foi possível confirmar seu acesso com o servidor. Verifique sua conexão e tente novamente.";
        state.error_code = k_server_verification_required;
    }
}

struct FailureCommit {
    bool dropped = false;  // the authorisation changed meanwhile: the failure is not recorded
    std::unique_ptr<TunnelSessionHandle> taken;  // the session a revocation took out of the slot
};

// Runs on the blocking pool while the caller holds the session slot.
FailureCommit commit_lease_failure(DesktopController& controller, std::unique_ptr<TunnelSessionHandle>& slot,
                                   std::uint64_t generation, const core::SecretString& token, const ApiError& error,
                                   bool tunnel_usable) {
    auto commit = controller.lock_authorization_commit();
    {
        auto state = controller.read_state();
        if (!same_authorization(*state, generation, token)) return FailureCommit{.dropped = true, .taken = nullptr};
    }
    if (!is_revocation(error)) {
        // A tunnel that still carries traffic outlives a failed refresh: its own lease holds.
        if (!tunnel_usable) record_lease_failure(*controller.write_state());
        return FailureCommit{};
    }
    controller.cancel_current_operation();
    FailureCommit outcome{.dropped = false, .taken = std::move(slot)};
    {
        auto state = controller.write_state();
        revoke_device(*state, error);
        (void)save_stored_state(controller.config_dir, state->stored);
    }
    // The empty record left in credentials.json by a failed keyring delete wins at the next load.
    (void)delete_stored_secrets(controller.credentials_store());
    return outcome;
}

// Answers whether the failure was recorded (false when the authorisation changed meanwhile).
asio::awaitable<bool> handle_lease_failure(DesktopController& controller, std::uint64_t generation,
                                           core::SecretString token, ApiError error) {
    const bool tunnel_usable = co_await query_tunnel_status(controller);
    auto slot = co_await controller.tunnel_session.lock();
    std::unique_ptr<TunnelSessionHandle>* held = &*slot;
    auto commit = [&controller, held, generation, token = std::move(token), error = std::move(error), tunnel_usable] {
        return commit_lease_failure(controller, *held, generation, token, error, tunnel_usable);
    };
    auto outcome = co_await core::run_blocking(controller.blocking(), std::move(commit));
    slot.unlock();
    if (!outcome) co_return true;
    // Stopping may take the session's own limit; no other user of the slot waits for it.
    if (outcome->taken) co_await stop_tunnel_session(std::move(outcome->taken));
    co_return !outcome->dropped;
}

}  // namespace

bool lease_refresh_due(const LeaseScheduleInput& input) {
    if (input.force) return true;
    const std::uint64_t interval = input.policy_interval_secs
                                       ? std::max(*input.policy_interval_secs, k_min_lease_refresh_interval_secs)
                                       : k_default_lease_refresh_interval_secs;
    const bool near_end = lease_near_end(input.lease_expires_at, input.server_now);
    const auto since = input.attempted_at ? std::optional{whole_seconds_since(*input.attempted_at, input.now)}
                                          : std::nullopt;
    const bool spacing_allows =
        !since || *since >= static_cast<std::uint64_t>(k_min_lease_attempt_spacing.count());
    const bool interval_passed = since && *since >= interval;
    return spacing_allows && (near_end || interval_passed || !input.lease_active);
}

LeaseScheduleInput lease_schedule_input(const ControllerState& state, bool force,
                                        const std::optional<core::UtcTime>& server_now, Instant now) {
    LeaseScheduleInput input;
    input.force = force;
    input.lease_active = state.lease_active;
    if (state.policy) input.policy_interval_secs = state.policy->lease_refresh_interval_secs;
    input.lease_expires_at = state.stored.lease_expires_at;
    input.server_now = server_now;
    input.attempted_at = state.lease_refresh_attempted_at;
    input.now = now;
    return input;
}

asio::awaitable<std::expected<void, ApiError>> refresh_lease(DesktopController& controller, bool force) {
    core::SecretString token;
    std::uint64_t generation = 0;
    {
        auto state = controller.read_state();
        // Without a device token there is nothing to refresh, forced or not.
        if (!state->secrets.device_token) co_return std::expected<void, ApiError>{};
        token = *state->secrets.device_token;
        generation = state->authorization_generation;
        const auto input = lease_schedule_input(*state, force, controller.server_now(), controller.now());
        if (!lease_refresh_due(input)) co_return std::expected<void, ApiError>{};
    }
    controller.write_state()->lease_refresh_attempted_at = controller.now();

    auto answer = co_await controller.api->lease_refresh(token, controller.config.app_version);
    if (!answer) {
        const bool recorded = co_await handle_lease_failure(controller, generation, token, answer.error());
        if (!recorded) co_return std::expected<void, ApiError>{};
        co_return std::unexpected(std::move(answer.error()));
    }
    auto commit = [&controller, generation, token = std::move(token), answer = std::move(*answer)]() mutable {
        commit_lease_answer(controller, generation, token, std::move(answer));
    };
    co_await core::run_blocking(controller.blocking(), std::move(commit));
    co_return std::expected<void, ApiError>{};
}

bool apply_update_requirement(std::string_view app_version, ControllerState& state) {
    if (!state.policy) return false;
    if (!version_lower(app_version, state.policy->min_supported_version)) return false;
    state.status = DesktopStatus::update_available;
    state.status_label = "Atualização necessária";
    state.healthy = false;
    state.error_code = "update_required";
    return true;
}

}  // namespace korvelant::runtime
