#pragma once

// Unlinking this computer from the account: the work in progress is cancelled, the privileged
// session stopped, the Discord bookkeeping reset, and the device credentials, relay data and account
// e-mail forgotten and saved. The preferences stay; Discord is neither stopped nor reopened.

#include <boost/asio/awaitable.hpp>

#include "korvelant/runtime/controller/snapshot.hpp"

namespace korvelant::runtime {

class DesktopController;

inline constexpr std::string_view k_signed_out_label = "Sessão encerrada";
inline constexpr std::string_view k_signed_out_detail = "Dispositivo desconectado. Ative novamente quando desejar.";

// Never fails; answers the snapshot after the sign-out.
boost::asio::awaitable<DesktopSnapshot> sign_out(DesktopController& controller);

}  // namespace korvelant::runtime
