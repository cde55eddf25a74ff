#pragma once

// The desktop program's controller: one shared object built at start-up and reached by every panel
// command and by its own runtime task. It owns the runtime state behind a reader-writer lock and the
// locks that order its long operations. Lock order, never reversed: `discord_setup`, then
// `tunnel_session` (both coroutine locks), then `authorization_commit`, then the state lock; the
// cancel-token lock is a leaf, held only for a copy or a swap.
//
// No plain lock is ever held across a suspension. Coroutines take `authorization_commit` only inside
// a task on the blocking pool: a commit may wait for the Secret Service (up to its 60 s limit), and
// no runtime thread may be blocked behind it. The state lock is never held across the Secret
// Service, so the GUI thread's snapshot never waits for D-Bus. config.json is written only while the
// state lock is held for writing, from the record in memory: writers are serialised by that lock,
// and no older copy can overwrite a newer record on disk.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "korvelant/core/time.hpp"
#include "korvelant/protocol/profile.hpp"
#include "korvelant/runtime/cancel_token.hpp"
#include "korvelant/runtime/controller/controller_state.hpp"
#include "korvelant/runtime/controller/guarded.hpp"
#include "korvelant/runtime/controller/service_api.hpp"
#include "korvelant/runtime/controller/snapshot.hpp"
#include "korvelant/runtime/controller/tunnel_port.hpp"
#include "korvelant/runtime/controller/wait_source.hpp"
#include "korvelant/runtime/platform/desktop_platform.hpp"
#include "korvelant/runtime/runtime_config.hpp"
#include "korvelant/runtime/store/secret_store.hpp"
#include "korvelant/runtime/store/stored_secrets.hpp"

namespace korvelant::runtime {

struct ControllerOptions {
    // Every instant the controller takes; the service's server clock must run on the same clock.
    std::shared_ptr<const core::MonotonicClock> clock = core::system_monotonic_clock();
    // The computer's date and time, for what is shown as written now (the diagnostics report).
    std::function<core::UtcTime()> wall_clock = core::system_utc_now;
    // The blocking pool: file, secret-store and platform work, and every commit of the authorisation.
    boost::asio::any_io_executor blocking;
    // The system secret store; without one the credentials live in credentials.json only.
    std::shared_ptr<SecretStore> secret_store;
    std::shared_ptr<TunnelClient> tunnel = make_unavailable_tunnel_client();
    // Every wait on time (the tick, the start watcher's look, the bound of a session check), on
    // `clock`; tests and tools give a manual source on their manual clock.
    std::shared_ptr<WaitSource> waits = make_steady_wait_source(core::system_monotonic_clock());
    std::chrono::milliseconds tick_period{4000};
    std::chrono::milliseconds watch_period{100};
    std::chrono::milliseconds check_limit{30000};
    // The pairing start's device-name inputs: environment variables (the process's own when empty)
    // and the host-name file.
    std::function<std::optional<std::string>(std::string_view name)> environment;
    std::filesystem::path hostname_file = "/etc/hostname";
};

// The production options: the system's clock, the Secret Service, the given pool and the tunnel
// client that starts the privileged helper through pkexec, with the program's profile.
ControllerOptions production_controller_options(boost::asio::any_io_executor blocking,
                                                const protocol::ProgramProfile& profile);

class DesktopController {
    struct Private {};

public:
    // Builds the controller with its initial state. The API's server clock must use `options.clock`.
    static std::shared_ptr<DesktopController> create(RuntimeConfig config, std::filesystem::path config_dir,
                                                     std::shared_ptr<ServiceApi> api,
                                                     std::shared_ptr<DesktopPlatform> platform,
                                                     ControllerOptions options);

    DesktopController(Private, RuntimeConfig config, std::filesystem::path config_dir, std::shared_ptr<ServiceApi> api,
                      std::shared_ptr<DesktopPlatform> platform, ControllerOptions options);
    DesktopController(const DesktopController&) = delete;
    DesktopController& operator=(const DesktopController&) = delete;

    const RuntimeConfig config;
    const std::filesystem::path config_dir;
    const bool use_secret_store = true;
    const std::shared_ptr<ServiceApi> api;
    const std::shared_ptr<DesktopPlatform> platform;
    // The running privileged session, if any. Only the connection upkeep puts one in.
    AsyncGuarded<std::unique_ptr<TunnelSessionHandle>> tunnel_session{nullptr};
    // The operation lock of Discord setup, Discord recovery and the exit paths.
    AsyncGuarded<DiscordSetupRecord> discord_setup;
    // Set after a failed privileged session: the periodic upkeep then starts none.
    std::atomic<bool> tunnel_retry_blocked{false};
    // Set once an exit path has begun.
    std::atomic<bool> closing{false};

    // --- the state ---------------------------------------------------------------------------------
    ReadGuard<ControllerState> read_state() const { return {state_mutex_, state_}; }
    WriteGuard<ControllerState> write_state() { return {state_mutex_, state_}; }
    // Serialises every change of the device authorisation; taken before the state lock.
    core::TrackedLock<std::unique_lock<std::mutex>> lock_authorization_commit() {
        return core::TrackedLock<std::unique_lock<std::mutex>>{authorization_commit_};
    }

    // --- snapshots ---------------------------------------------------------------------------------
    // From a state the caller holds locked (read or write).
    DesktopSnapshot build_snapshot(const ControllerState& state) const;
    DesktopSnapshot current_snapshot() const;
    DesktopStatus current_status() const;

    // --- the cancel token --------------------------------------------------------------------------
    // Installs a fresh token, cancels the one it replaces, and answers a copy of the fresh one.
    CancelToken renew_cancel_token();
    CancelToken current_cancel_token() const;
    // Cancels the current token and leaves it installed: work started before the next renewal sees
    // itself cancelled at its first check. Answers a copy of the token it cancelled.
    CancelToken cancel_current_operation();

    // --- what the operations share -----------------------------------------------------------------
    Instant now() const noexcept { return options_.clock->now(); }
    // The service's time projected to now; none before its first accepted Date.
    std::optional<core::UtcTime> server_now() const { return api->server_clock()->server_now(); }
    const boost::asio::any_io_executor& blocking() const noexcept { return options_.blocking; }
    CredentialsStore credentials_store() const { return {config_dir, options_.secret_store}; }
    const ControllerOptions& options() const noexcept { return options_; }
    WaitSource& waits() const noexcept { return *options_.waits; }

private:
    ControllerOptions options_;
    mutable std::shared_mutex state_mutex_;
    ControllerState state_;
    std::mutex authorization_commit_;
    mutable std::shared_mutex cancel_mutex_;
    CancelToken cancel_;
};

}  // namespace korvelant::runtime
