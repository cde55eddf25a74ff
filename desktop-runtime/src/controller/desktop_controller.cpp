/*
 * Assembles the desktop controller and answers read-only questions about it. `create` checks that
 * every required part is present and that the API's server clock runs on the controller's own
 * clock, and fills in a process-environment reader when none was given. It then builds the
 * controller through a private tag. Snapshots copy the current state into a view for the shell. A
 * cancel token guarded by its own shared mutex lets the current operation be cancelled and a fresh
 * token be issued.
 */
#include "korvelant/runtime/controller/desktop_controller.hpp"

#include <cstdlib>

#include "korvelant/core/fatal.hpp"
#include "korvelant/runtime/tunnel/tunnel_client.hpp"

namespace korvelant::runtime {

namespace {

// The name is copied into a std::string first because getenv needs a null-terminated key; an unset
// variable gives nullopt, not an empty string.
std::optional<std::string> process_variable(std::string_view name) {
    const std::string key{name};
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string{value};
}

}  // namespace

ControllerOptions production_controller_options(boost::asio::any_io_executor blocking,
                                                const protocol::ProgramProfile& profile) {
    ControllerOptions options;
    // The tunnel client receives the blocking executor before that executor is moved into the
    // options.
    options.tunnel = make_production_tunnel_client(blocking, profile);
    options.blocking = std::move(blocking);
    options.secret_store = make_secret_service_store();
    return options;
}

std::shared_ptr<DesktopController> DesktopController::create(RuntimeConfig config, std::filesystem::path config_dir,
                                                             std::shared_ptr<ServiceApi> api,
                                                             std::shared_ptr<DesktopPlatform> platform,
                                                             ControllerOptions options) {
    // Any missing part goes to core::fatal, so no controller is built without it.
    if (!api || !platform || !options.clock || !options.blocking || !options.tunnel ||
        !options.waits) {
        core::fatal("the controller was built without one of its parts");
    }
    // Instants and server time must come from one clock, or a lease would be judged against a
    // server time that moves apart from the controller's own instants.
    if (&api->server_clock()->monotonic_clock() != options.clock.get()) {
        core::fatal("the controller's clock is not the one its server clock runs on");
    }
    // Only an absent environment reader is replaced; a reader the caller supplied is kept.
    if (!options.environment) options.environment = process_variable;
    return std::make_shared<DesktopController>(Private{}, std::move(config), std::move(config_dir), std::move(api),
                                               std::move(platform), std::move(options));
}

DesktopController::DesktopController(Private, RuntimeConfig config_in, std::filesystem::path config_dir_in,
                                     std::shared_ptr<ServiceApi> api_in, std::shared_ptr<DesktopPlatform> platform_in,
                                     ControllerOptions options)
    : config(std::move(config_in)),
      config_dir(std::move(config_dir_in)),
      api(std::move(api_in)),
      platform(std::move(platform_in)),
      discord_setup(initial_discord_setup_record(config)),
      options_(std::move(options)) {}

DesktopSnapshot DesktopController::build_snapshot(const ControllerState& state) const {
    DesktopSnapshot s;
    s.server_time = server_now();
    s.app_version = config.app_version;
    s.status = state.status;
    s.status_label = state.status_label;
    s.status_detail = state.status_detail;
    s.healthy = state.healthy;
    s.automatic = state.stored.automatic;
    s.start_at_login = state.stored.start_at_login;
    s.relaunch_notice_acked = state.stored.relaunch_notice_acked;
    if (state.pairing) {
        s.pairing = PairingSnapshot{state.pairing->pairing_id, state.pairing->user_code,
                                    state.pairing->verification_url, state.pairing->expires_at};
    }
    s.compatibility = state.compatibility;
    // The account block follows the device token alone: an e-mail left from an earlier pairing
    // shows nothing once the token is gone.
    if (state.secrets.device_token) {
        // With a device token but no stored e-mail, the account block still shows, using the
        // linked-account constant.
        s.account = AccountSnapshot{state.stored.account_email.value_or(std::string{k_linked_account_email}),
                                    state.stored.lease_expires_at};
    }
    s.policy_notice = state.policy_notice;
    s.error_code = state.error_code;
    return s;
}

DesktopSnapshot DesktopController::current_snapshot() const {
    auto state = read_state();
    return build_snapshot(*state);
}

DesktopStatus DesktopController::current_status() const { return read_state()->status; }

// The fresh token is made before the lock is taken. Under the exclusive lock the old token is
// cancelled and replaced, so work still holding it sees cancellation while later readers get the
// new one.
CancelToken DesktopController::renew_cancel_token() {
    CancelToken fresh;
    core::TrackedLock<std::unique_lock<std::shared_mutex>> lock{cancel_mutex_};
    cancel_.cancel();
    cancel_ = fresh;
    return fresh;
}

CancelToken DesktopController::current_cancel_token() const {
    core::TrackedLock<std::shared_lock<std::shared_mutex>> lock{cancel_mutex_};
    return cancel_;
}

// A shared lock is enough because the existing token is cancelled in place, not replaced; the
// returned copy lets a caller later check whether that token is still current.
CancelToken DesktopController::cancel_current_operation() {
    core::TrackedLock<std::shared_lock<std::shared_mutex>> lock{cancel_mutex_};
    cancel_.cancel();
    return cancel_;
}

}  // namespace korvelant::runtime
