#pragma once

// Keeping the relay lease fresh, and the update gate.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "korvelant/core/time.hpp"
#include "korvelant/runtime/controller/controller_state.hpp"
#include "korvelant/runtime/session/api_error.hpp"

namespace korvelant::runtime {

class DesktopController;

// The schedule's constants.
inline constexpr std::uint64_t k_default_lease_refresh_interval_secs = 21600;  // while no policy is stored
inline constexpr std::uint64_t k_min_lease_refresh_interval_secs = 60;
inline constexpr std::chrono::seconds k_lease_renewal_window{21600};  // at most this much left: refresh
inline constexpr std::chrono::seconds k_min_lease_attempt_spacing{30};

// What the schedule looks at, read under the state lock.
struct LeaseScheduleInput {
    bool force = false;
    bool lease_active = false;
    std::optional<std::uint64_t> policy_interval_secs;  // the stored policy's wish, if a policy is stored
    std::optional<core::UtcTime> lease_expires_at;
    std::optional<core::UtcTime> server_now;
    std::optional<Instant> attempted_at;
    Instant now;
};

// Whether a refresh runs now (for a device that holds a device token).
bool lease_refresh_due(const LeaseScheduleInput& input);
LeaseScheduleInput lease_schedule_input(const ControllerState& state, bool force,
                                        const std::optional<core::UtcTime>& server_now, Instant now);

// Refreshes the relay lease when `force` is set or the schedule says so, and records the answer or
// the failure in the state. Success also when nothing was due, when no device token is stored, and
// when the answer was dropped because the authorisation changed meanwhile.
boost::asio::awaitable<std::expected<void, ApiError>> refresh_lease(DesktopController& controller, bool force);

// The update gate, on a state the caller holds write-locked: while the stored policy declares
// `app_version` unsupported, puts the state into `update_available` and answers true.
bool apply_update_requirement(std::string_view app_version, ControllerState& state);

}  // namespace korvelant::runtime
