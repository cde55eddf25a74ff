#pragma once

// The two ways out of the program: the ordinary exit and the exit that first puts Discord back on a
// direct connection. Neither leaves Discord half-restarted: a Discord the program stopped is
// reopened before the program goes, and the exit is refused while it is still closing. Once an exit
// has passed its last Discord check, the controller is closing and keeps the operation lock until
// the exit has been requested.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "korvelant/runtime/cancel_token.hpp"
#include "korvelant/runtime/controller/controller_state.hpp"
#include "korvelant/runtime/controller/guarded.hpp"
#include "korvelant/runtime/controller/shell_port.hpp"
#include "korvelant/runtime/platform/desktop_platform.hpp"

namespace korvelant::runtime {

class DesktopController;

inline constexpr std::string_view k_discord_still_closing =
    "O Discord ainda está encerrando. Aguarde a reinicialização antes de sair.";

using OperationLock = AsyncGuard<DiscordSetupRecord>;

// Cancels the current work, reopens a stopped Discord that has exited (even when automatic setup was
// paused), and sets `closing` once no restart begun by the program is left. Answers the operation
// lock, which the caller keeps until it has requested the exit, or the text that refuses the exit.
boost::asio::awaitable<std::expected<OperationLock, std::string>> restore_discord_before_exit(
    DesktopController& controller);

// Cancels the current work and stops the privileged session; the caller holds the operation lock.
boost::asio::awaitable<void> shutdown_controller(DesktopController& controller);

struct RestoreStep {
    DiscordSetupRecord record;
    std::expected<void, DiscordProcessError> result;
};

// Puts Discord on a direct connection: finishes a restart the program owns, or stops a Discord that
// runs with a proxy auto-config and reopens it, or starts one that is not running. `token` is the
// command's own, which nothing cancels. Blocking.
RestoreStep restore_discord_direct(DiscordSetupRecord record, const DesktopPlatform& platform,
                                   const CancelToken& token, Instant now);

// The panel's two exit commands: on success the exit with code 0 has been requested.
boost::asio::awaitable<std::expected<void, std::string>> quit_app(DesktopController& controller, ShellPort& shell);
boost::asio::awaitable<std::expected<void, std::string>> restore_direct_and_quit(DesktopController& controller,
                                                                                 ShellPort& shell);

}  // namespace korvelant::runtime
