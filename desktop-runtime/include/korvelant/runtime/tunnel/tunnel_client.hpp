#pragma once

// The tunnel client as the controller sees it: its TunnelClient port over start_tunnel_session.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "korvelant/runtime/controller/tunnel_port.hpp"
#include "korvelant/runtime/tunnel/session_start.hpp"

namespace korvelant::runtime {

// Starts sessions with `setup`, the settings' service API base URL and limits, the device token and
// the progress target; a started session is handed over as the controller's TunnelSessionHandle.
std::shared_ptr<TunnelClient> make_tunnel_client(std::shared_ptr<const TunnelClientSetup> setup);

// The desktop program's client: production_tunnel_client_setup over `pool`, the blocking pool, and
// the program's profile.
std::shared_ptr<TunnelClient> make_production_tunnel_client(boost::asio::any_io_executor pool,
                                                            const protocol::ProgramProfile& profile);

}  // namespace korvelant::runtime
