#pragma once

// The supervised tunnel session. Until the tunnel bring-up exists, the supervisor behaves as the
// bring-up does while it waits: `stop` or a closed command channel ends the session without failure,
// and `status` or `check`, which only a running tunnel can answer, fail it with {protocol}.

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvelant/helper/session.hpp"

namespace korvelant::helper {

// Everything is lent for the call: the profile says which service the session's lease requests may
// reach and whom they trust, the status is the session's own, updated in place, and every event the
// supervisor sends goes through `write_event` on `writer`.
boost::asio::awaitable<std::expected<void, TunnelError>> supervise(const HelperProfile& profile,
                                                                   std::string_view interface_name,
                                                                   const protocol::SessionRequest& request,
                                                                   protocol::TunnelStatus& status,
                                                                   CommandChannel& commands, ControlSocket& writer);

}  // namespace korvelant::helper
