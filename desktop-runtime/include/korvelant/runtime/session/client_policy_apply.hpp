#pragma once

// What the controller does with a fetched client policy, on the few fields of its state that this
// touches. The controller copies them in under its write lock, applies, and copies them back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvelant/core/time.hpp"
#include "korvelant/runtime/session/records.hpp"

namespace korvelant::runtime {

// A fetch without `force` is due once this much monotonic time has passed since the last success.
inline constexpr std::chrono::seconds k_policy_refresh_interval{900};

// The controller's status as far as the policy is concerned: the statuses it writes, and every
// other status, which it leaves as it is.
enum class PolicyStatus : std::uint8_t { other, not_activated, waiting_for_discord, update_available };

struct PolicyStateView {
    PolicyStatus status = PolicyStatus::other;
    // Whether the device is activated: leaving the update-required state returns it to waiting for
    // Discord, or, without a device token, to the pairing it still needs.
    bool has_device_token = false;
    std::string status_label;
    std::string status_detail;
    bool healthy = false;
    std::optional<std::string> error_code;
    std::optional<std::string> policy_notice;
    std::optional<ClientPolicy> policy;
    std::optional<core::MonotonicClock::time_point> policy_checked_at;
};

// Whole seconds of monotonic time decide: 899.9 s after the last success is not yet due.
bool client_policy_due(bool force, std::optional<core::MonotonicClock::time_point> checked_at,
                       core::MonotonicClock::time_point now);

// Records the fetch time, leaves or enters the update-required state, sets the notice and keeps the
// policy. `app_version` is the program's own version text.
void apply_client_policy(PolicyStateView& state, ClientPolicy policy, std::string_view app_version,
                         core::MonotonicClock::time_point now);

// May the program act on Discord without being asked? Yes with no policy stored yet, or when the
// stored one allows automatic relaunch and the service is not in maintenance.
bool policy_allows_automatic_relaunch(const std::optional<ClientPolicy>& policy) noexcept;

}  // namespace korvelant::runtime
