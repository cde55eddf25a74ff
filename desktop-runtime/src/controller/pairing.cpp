#include "korvelant/runtime/controller/pairing.hpp"

#include "korvelant/core/async.hpp"
#include "korvelant/runtime/controller/client_policy.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/controller/relay_route.hpp"
#include "korvelant/runtime/controller/service_errors.hpp"
#include "korvelant/runtime/session/device_name.hpp"

namespace korvelant::runtime {

namespace {

namespace asio = boost::asio;

using Answer = std::expected<DesktopSnapshot, std::string>;

constexpr std::string_view k_pairing_expired = "pairing_expired";

Answer failed(std::string_view text) { return Answer{std::unexpect, std::string{text}}; }

// The pairing the poll was sent for is still the one pending, under the same authorisation.
bool still_the_same(const ControllerState& state, std::uint64_t generation, const core::Uuid& pairing_id) {
    return state.authorization_generation == generation && state.pairing && state.pairing->pairing_id == pairing_id;
}

void expire_pairing(ControllerState& state, std::string_view detail) {
    state.pairing.reset();
    state.set_status(DesktopStatus::not_activated, "Código expirado", detail);
    state.error_code = k_pairing_expired;
}

// The commit step that drops a pairing past its end, when it is still the one pending.
auto expire_step(DesktopController& controller, std::uint64_t generation, core::Uuid id, std::string_view detail) {
    return [&controller, generation, id, detail]() -> Answer {
        auto commit = controller.lock_authorization_commit();
        auto state = controller.write_state();
        if (still_the_same(*state, generation, id)) expire_pairing(*state, detail);
        return controller.build_snapshot(*state);
    };
}

// A relay route only from an answer that names all four of its parts.
std::optional<RelayRoute> route_from_answer(const PairingPollResponse& answer) {
    if (!answer.relay_host || !answer.relay_port || !answer.lease_token || !answer.lease_expires_at) {
        return std::nullopt;
    }
    return RelayRoute{*answer.relay_host, *answer.relay_port, *answer.lease_token, *answer.lease_expires_at};
}

void approve(DesktopController& controller, ControllerState& state, PairingPollResponse answer) {
    auto route = route_from_answer(answer);
    const auto server_now = controller.server_now();
    ++state.authorization_generation;
    state.pairing.reset();
    state.stored.device_id = answer.device_id;
    state.secrets.device_token = std::move(answer.device_token);
    state.lease_active = route && server_now && relay_route_is_usable(*route, *server_now);
    if (answer.account) state.stored.account_email = std::move(answer.account->email);
    if (route) {
        state.stored.relay_host = std::move(route->relay_host);
        state.stored.relay_port = route->relay_port;
        state.stored.lease_expires_at = route->lease_expires_at;
        state.secrets.lease_token = std::move(route->lease_token);
    }
    controller.renew_cancel_token();
    state.clear_tunnel_check();
    state.healthy = false;
    state.set_status(DesktopStatus::waiting_for_discord, "Dispositivo ativado",
                     "Dispositivo vinculado com sucesso. Pronto para configurar o Discord.");
    state.error_code.reset();
}

struct Approval {
    bool committed = false;
    DesktopSnapshot snapshot;  // the current one when the approval came too late
};

// Runs on the blocking pool: the credentials may wait for the Secret Service, while the state lock
// is already free again.
Approval commit_approval(DesktopController& controller, std::uint64_t generation, const core::Uuid& pairing_id,
                         PairingPollResponse answer) {
    auto commit = controller.lock_authorization_commit();
    StoredSecrets secrets;
    {
        auto state = controller.write_state();
        if (!still_the_same(*state, generation, pairing_id)) return Approval{false, controller.build_snapshot(*state)};
        approve(controller, *state, std::move(answer));
        (void)save_stored_state(controller.config_dir, state->stored);
        secrets = state->secrets;
    }
    // A failure report from before this device was paired (a revoked or signed-out one) does not
    // hold back the new device's first session.
    controller.tunnel_retry_blocked.store(false);
    (void)save_stored_secrets(controller.credentials_store(), secrets);
    return Approval{true, {}};
}

// Runs `step` on the blocking pool; every step that takes the commit lock does, so that no runtime
// thread waits behind a commit that waits for the Secret Service. Steps are named before they are
// handed on: g++ 12 copies a closure made inside a co_await expression bit by bit.
template <class Step>
asio::awaitable<Answer> commit_step(DesktopController& controller, Step step) {
    auto outcome = co_await core::run_blocking(controller.blocking(), std::move(step));
    if (!outcome) co_return failed(core::task_error_text(outcome.error()));
    co_return std::move(*outcome);
}

asio::awaitable<Answer> apply_poll_answer(DesktopController& controller, const PendingPairing& pairing,
                                          std::uint64_t generation, PairingPollResponse answer) {
    const core::Uuid id = pairing.pairing_id;
    switch (answer.status) {
        case PairingStatus::pending: co_return controller.current_snapshot();
        case PairingStatus::consumed:
        case PairingStatus::expired:
        {
            auto step = expire_step(controller, generation, id,
                                    "O código não está mais válido. Gere um novo código para ativar.");
            co_return co_await commit_step(controller, std::move(step));
        }
        case PairingStatus::approved: break;
    }
    // The pairing stays pending: the service may answer properly to the next poll.
    if (!answer.device_token) co_return failed(k_approval_without_token);
    auto step = [&controller, generation, id, answer = std::move(answer)]() mutable {
        return commit_approval(controller, generation, id, std::move(answer));
    };
    auto approval = co_await core::run_blocking(controller.blocking(), std::move(step));
    if (!approval) co_return failed(core::task_error_text(approval.error()));
    if (!approval->committed) co_return std::move(approval->snapshot);
    (void)co_await refresh_client_policy(controller, true);
    co_return controller.current_snapshot();
}

}  // namespace

asio::awaitable<Answer> start_pairing(DesktopController& controller) {
    auto begin = [&controller] {
        auto commit = controller.lock_authorization_commit();
        auto state = controller.write_state();
        ++state->authorization_generation;
        state->pairing.reset();
        return state->authorization_generation;
    };
    auto begun = co_await core::run_blocking(controller.blocking(), std::move(begin));
    if (!begun) co_return failed(core::task_error_text(begun.error()));
    const std::uint64_t generation = *begun;

    PairingStartRequest request;
    auto read_fingerprint = [platform = controller.platform] { return platform->device_fingerprint(); };
    auto fingerprint = co_await core::run_blocking(controller.blocking(), std::move(read_fingerprint));
    if (fingerprint) request.device_fingerprint = std::move(*fingerprint);
    auto read_name = [&options = controller.options()] {
        return pairing_device_name(options.environment, options.hostname_file);
    };
    auto name = co_await core::run_blocking(controller.blocking(), std::move(read_name));
    request.device_name = name ? std::move(*name) : std::string{k_default_device_name};
    request.platform = wire_name(controller.platform->platform_kind());
    request.arch = controller.platform->arch();
    request.app_version = controller.config.app_version;

    auto answer = co_await controller.api->pairing_start(std::move(request));

    auto commit_answer = [&controller, generation, answer = std::move(answer)]() mutable -> Answer {
        auto commit = controller.lock_authorization_commit();
        auto state = controller.write_state();
        // Another start, a cancel or a sign-out came after this one: it wins, whatever was answered.
        if (state->authorization_generation != generation) return controller.build_snapshot(*state);
        if (!answer) {
            const std::string message = api_error_message(answer.error());
            state->error_code = api_error_code(answer.error());
            state->status_label = "Falha ao iniciar ativação";
            state->status_detail = message;
            return failed(message);
        }
        state->pairing = PendingPairing{std::move(answer->user_code), std::move(answer->poll_token),
                                        std::move(answer->verification_url), answer->pairing_id, answer->expires_at};
        state->set_status(DesktopStatus::not_activated, "Aguardando ativação",
                          "Confirme o código no navegador para vincular este computador.");
        state->error_code.reset();
        return controller.build_snapshot(*state);
    };
    co_return co_await commit_step(controller, std::move(commit_answer));
}

asio::awaitable<Answer> poll_pairing_status(DesktopController& controller) {
    PendingPairing pairing;
    std::uint64_t generation = 0;
    {
        auto state = controller.read_state();
        if (!state->pairing) co_return controller.build_snapshot(*state);
        pairing = *state->pairing;
        generation = state->authorization_generation;
    }
    const core::Uuid id = pairing.pairing_id;

    // A code past its end is not sent: without a known server time the service decides.
    if (const auto server_now = controller.server_now(); server_now && pairing.expires_at <= *server_now) {
        auto expire = expire_step(controller, generation, id, "O código de ativação expirou. Gere um novo código.");
        co_return co_await commit_step(controller, std::move(expire));
    }

    auto answer = co_await controller.api->pairing_poll(id, pairing.poll_token);
    if (!answer) {
        auto record_error = [&controller, generation, id, error = answer.error()]() -> Answer {
            auto commit = controller.lock_authorization_commit();
            auto state = controller.write_state();
            if (!still_the_same(*state, generation, id)) return controller.build_snapshot(*state);
            // Only the code changes; the next published snapshot shows it.
            state->error_code = api_error_code(error);
            return failed(api_error_message(error));
        };
        co_return co_await commit_step(controller, std::move(record_error));
    }
    co_return co_await apply_poll_answer(controller, pairing, generation, std::move(*answer));
}

DesktopSnapshot cancel_pairing(DesktopController& controller) {
    auto commit = controller.lock_authorization_commit();
    auto state = controller.write_state();
    ++state->authorization_generation;
    state->pairing.reset();
    if (!state->secrets.device_token) {
        state->set_status(DesktopStatus::not_activated, k_not_activated_label, k_not_activated_detail);
        state->error_code.reset();
    }
    return controller.build_snapshot(*state);
}

}  // namespace korvelant::runtime
