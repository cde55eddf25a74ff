/*
 * Turns the controller's stored relay host, port, lease expiry and lease token into a route. The
 * route is offered only when every part is present, nothing contains a line break and the lease
 * has not expired by the server's clock. has_relay_route also requires the active-lease flag.
 */
#include "korvelant/runtime/controller/relay_route.hpp"

#include "korvelant/core/text.hpp"

namespace korvelant::runtime {

bool relay_route_is_usable(const RelayRoute& route, const core::UtcTime& server_now) {
    const std::string_view host = route.relay_host;
    const std::string_view token = route.lease_token.view();
    if (core::is_blank(host) || route.relay_port == 0 || core::is_blank(token)) return false;
    // A tab inside the host is allowed; a space or a line break anywhere is not.
    if (host.find_first_of("\n\r ") != std::string_view::npos) return false;
    if (token.find_first_of("\n\r") != std::string_view::npos) return false;
    // The comparison is strict, so a lease that expires exactly at server_now is already unusable.
    return route.lease_expires_at > server_now;
}

std::optional<RelayRoute> relay_route_from_state(const ControllerState& state,
                                                 const std::optional<core::UtcTime>& server_now) {
    const auto& stored = state.stored;
    // A missing server time blocks the route too, because expiry cannot be judged without it.
    if (!state.secrets.device_token || !state.secrets.lease_token || !stored.relay_host || !stored.relay_port ||
        !stored.lease_expires_at || !server_now) {
        return std::nullopt;
    }
    RelayRoute route{*stored.relay_host, *stored.relay_port, *state.secrets.lease_token, *stored.lease_expires_at};
    if (!relay_route_is_usable(route, *server_now)) return std::nullopt;
    return route;
}

bool has_relay_route(const ControllerState& state, const std::optional<core::UtcTime>& server_now) {
    return state.lease_active && relay_route_from_state(state, server_now).has_value();
}

}  // namespace korvelant::runtime
