#pragma once

// The controller's mutable runtime state and the Discord bookkeeping, as plain records. The
// controller keeps each behind its own lock (desktop_controller.hpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvelant/core/secret.hpp"
#include "korvelant/core/time.hpp"
#include "korvelant/core/uuid.hpp"
#include "korvelant/runtime/cancel_token.hpp"
#include "korvelant/runtime/controller/desktop_status.hpp"
#include "korvelant/runtime/platform/desktop_platform.hpp"
#include "korvelant/runtime/runtime_config.hpp"
#include "korvelant/runtime/session/records.hpp"
#include "korvelant/runtime/store/stored_secrets.hpp"
#include "korvelant/runtime/store/stored_state.hpp"

namespace korvelant::runtime {

using Instant = core::MonotonicClock::time_point;

// The device-code pairing in progress.
struct PendingPairing {
    std::string user_code;
    core::SecretString poll_token;  // never shown
    std::string verification_url;
    core::Uuid pairing_id;
    core::UtcTime expires_at = unset_time();
};

// The compatibility report before any check has run.
CompatibilityReport pending_compatibility_report();

struct ControllerState {
    StoredState stored;
    DesktopStatus status = DesktopStatus::not_activated;
    std::string status_label{k_not_activated_label};
    std::string status_detail{k_not_activated_detail};
    bool healthy = false;
    CompatibilityReport compatibility = pending_compatibility_report();
    StoredSecrets secrets;
    std::optional<PendingPairing> pairing;
    std::optional<ClientPolicy> policy;
    std::optional<std::string> policy_notice;
    std::optional<std::string> error_code;
    std::optional<std::string> relay_check_code;
    std::optional<std::string> relay_check_message;
    std::optional<Instant> policy_checked_at;
    std::optional<Instant> lease_refresh_attempted_at;
    std::optional<Instant> connection_checked_at;
    std::uint64_t authorization_generation = 0;
    bool lease_active = false;
    std::optional<bool> relay_verified;

    // Status, title and sentence always change together.
    void set_status(DesktopStatus next, std::string_view label, std::string_view detail) {
        status = next;
        status_label = label;
        status_detail = detail;
    }
    // Forgets what the last tunnel verification found, so the upkeep verifies again.
    void clear_tunnel_check() {
        relay_verified.reset();
        connection_checked_at.reset();
        relay_check_code.reset();
        relay_check_message.reset();
    }
};

// Whether Discord's current run must be restarted to come under the tunnel. `Owed` keeps the cancel
// token of the operation that decided it.
struct RestartUnknown {
    bool operator==(const RestartUnknown&) const = default;
};
struct RestartOwed {
    CancelToken token;
};
struct RestartNotNeeded {
    bool operator==(const RestartNotNeeded&) const = default;
};
using RestartNeed = std::variant<RestartUnknown, RestartOwed, RestartNotNeeded>;

// The bookkeeping of Discord setup, recovery and the exit paths, kept behind the operation lock.
struct DiscordSetupRecord {
    RestartNeed restart_need = RestartUnknown{};
    std::chrono::milliseconds stop_timeout{8000};
    std::chrono::milliseconds start_timeout{10000};
    std::optional<Instant> launched_at;  // the program launched Discord and waits to see it
    bool paused = false;                 // automatic setup stopped after a failure
};

// Nothing owed or pending, not paused, and the Discord waits of the runtime settings.
DiscordSetupRecord initial_discord_setup_record(const RuntimeConfig& config);

// Lets the one-time Discord restart start afresh: a restart owed under a cancelled token is no longer
// owed (its need is unknown again), the pause ends and no launch is awaited. Nothing else changes.
void reset_discord_setup_record(DiscordSetupRecord& record);

}  // namespace korvelant::runtime
