#pragma once

// The device's relay lease seen as one value. It is never stored: it is rebuilt from the state
// whenever it is needed, so it follows every change of the relay data and tokens at once and stops
// being usable by itself once the server time passes the lease's end.

#include <cstdint>
#include <optional>
#include <string>

#include "korvelant/core/secret.hpp"
#include "korvelant/core/time.hpp"
#include "korvelant/runtime/controller/controller_state.hpp"

namespace korvelant::runtime {

struct RelayRoute {
    std::string relay_host;
    std::uint16_t relay_port = 0;
    core::SecretString lease_token;
    core::UtcTime lease_expires_at = unset_time();
};

// Host and token not blank, port not 0, no line break or space in the host, no line break in the
// token, and the lease ending strictly after `server_now`.
bool relay_route_is_usable(const RelayRoute& route, const core::UtcTime& server_now);

// The route from the stored relay data and tokens, when all of them and the server time are known
// and the route is usable at that time.
std::optional<RelayRoute> relay_route_from_state(const ControllerState& state,
                                                 const std::optional<core::UtcTime>& server_now);

// The gate of the privileged session: a lease obtained in this run and a usable route.
bool has_relay_route(const ControllerState& state, const std::optional<core::UtcTime>& server_now);

}  // namespace korvelant::runtime
