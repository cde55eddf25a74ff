#pragma once

// The two services through which every operation but the connection upkeep reaches the privileged
// session in the controller's slot.

#include <boost/asio/awaitable.hpp>

namespace korvelant::runtime {

class DesktopController;

// Takes the session out of the slot (waiting for a start or check that holds it), releases the slot,
// and only then stops the session and waits for it. An empty slot ends it at once.
boost::asio::awaitable<void> stop_tunnel(DesktopController& controller);

// Whether the session in the slot reports a usable tunnel (ready, with a lease expiry), from its last
// known status; nothing is sent to the helper. False with an empty slot.
boost::asio::awaitable<bool> query_tunnel_status(DesktopController& controller);

}  // namespace korvelant::runtime
