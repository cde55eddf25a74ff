#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "korvelant/runtime/controller/snapshot.hpp"

namespace korvelant::runtime {

class DesktopController;

// Loads the persisted state and the credentials, checks compatibility, commits them with the initial
// status unless the authorisation changed meanwhile (then only the report), and, when it committed,
// reads the client policy and, with a device token, refreshes the lease. Called once, by the runtime
// task. Fails only when the compatibility task did not complete, and then applies nothing.
boost::asio::awaitable<std::expected<DesktopSnapshot, std::string>> initialize_controller(DesktopController& controller);

}  // namespace korvelant::runtime
