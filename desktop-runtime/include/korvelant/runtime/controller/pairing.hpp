#pragma once

// The device-code pairing: three panel commands on the controller. The newest change of the
// authorisation always wins: a start or poll whose authorisation generation moved while it waited
// for the service commits nothing and answers the current snapshot.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "korvelant/runtime/controller/snapshot.hpp"

namespace korvelant::runtime {

class DesktopController;

inline constexpr std::string_view k_approval_without_token = "Resposta de pareamento sem credencial do dispositivo.";

// Asks the service for a new code and keeps it as the pending pairing. Fails with the API error's
// Portuguese text.
boost::asio::awaitable<std::expected<DesktopSnapshot, std::string>> start_pairing(DesktopController& controller);

// Asks the service once whether the pending code was confirmed, and stores the credentials when it
// was.
boost::asio::awaitable<std::expected<DesktopSnapshot, std::string>> poll_pairing_status(DesktopController& controller);

// Drops the pending pairing. Synchronous: runs on the command dispatcher's thread.
DesktopSnapshot cancel_pairing(DesktopController& controller);

}  // namespace korvelant::runtime
