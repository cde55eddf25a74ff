#pragma once

// The controller's side of the client policy: fetch it when due and apply it to the state.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string_view>

#include "korvelant/runtime/controller/controller_state.hpp"
#include "korvelant/runtime/session/api_error.hpp"
#include "korvelant/runtime/session/records.hpp"

namespace korvelant::runtime {

class DesktopController;

// Fetches the policy when `force` is set or 900 s have passed since the last success, and applies it
// under the write lock. The state changes only on success; nothing is logged.
boost::asio::awaitable<std::expected<void, ApiError>> refresh_client_policy(DesktopController& controller, bool force);

// The apply step on the whole state: the fetch time, the update-required state, the notice and the
// policy itself.
void apply_client_policy_to_state(ControllerState& state, ClientPolicy policy, std::string_view app_version,
                                  Instant now);

}  // namespace korvelant::runtime
