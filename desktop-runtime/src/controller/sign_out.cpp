#include "korvelant/runtime/controller/sign_out.hpp"

#include "korvelant/core/async.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/controller/session_slot.hpp"

namespace korvelant::runtime {

namespace {

namespace asio = boost::asio;

// Forgets the authorisation in memory; the caller holds the commit lock and the state lock.
void forget_authorization(ControllerState& state) {
    ++state.authorization_generation;
    state.secrets.device_token.reset();
    state.lease_active = false;
    state.pairing.reset();
}

// The first step: nothing that holds the current token goes on, and no answer that was asked for
// before the sign-out can be committed after it.
void begin_sign_out(DesktopController& controller) {
    auto commit = controller.lock_authorization_commit();
    auto state = controller.write_state();
    forget_authorization(*state);
    controller.cancel_current_operation();
}

// The last step, again under both locks: whatever was committed while the session stopped and the
// Discord record was reset is cleared too. The Secret Service is reached after the state lock is
// released, so no snapshot waits for it; the commit lock stays held until both files are written.
void commit_sign_out(DesktopController& controller) {
    auto commit = controller.lock_authorization_commit();
    {
        auto state = controller.write_state();
        forget_authorization(*state);
        state->secrets.lease_token.reset();
        auto& stored = state->stored;
        stored.device_id.reset();
        stored.relay_host.reset();
        stored.relay_port.reset();
        stored.lease_expires_at.reset();
        stored.account_email.reset();
        state->set_status(DesktopStatus::not_activated, k_signed_out_label, k_signed_out_detail);
        state->healthy = false;
        state->error_code.reset();
        state->clear_tunnel_check();
        (void)save_stored_state(controller.config_dir, stored);
    }
    // A failure report of the account that went blocks nothing for the next one.
    controller.tunnel_retry_blocked.store(false);
    (void)delete_stored_secrets(controller.credentials_store());
}

}  // namespace

asio::awaitable<DesktopSnapshot> sign_out(DesktopController& controller) {
    auto begin = [&controller] { begin_sign_out(controller); };
    (void)co_await core::run_blocking(controller.blocking(), std::move(begin));

    co_await stop_tunnel(controller);
    {
        auto record = co_await controller.discord_setup.lock();
        reset_discord_setup_record(*record);
    }

    auto commit = [&controller] { commit_sign_out(controller); };
    (void)co_await core::run_blocking(controller.blocking(), std::move(commit));
    co_return controller.current_snapshot();
}

}  // namespace korvelant::runtime
