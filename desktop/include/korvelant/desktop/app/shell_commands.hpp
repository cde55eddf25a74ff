#pragma once

// The panel commands whose work is the shell's own: recording the relaunch notice and the
// start-at-login preference. Both run on the GUI thread, never wait for a lock, publish the snapshot
// they answer, and keep their change in memory when config.json cannot be written.

#include <expected>
#include <string>
#include <string_view>

#include "korvelant/desktop/app/shell_app.hpp"
#include "korvelant/runtime/controller/publication.hpp"
#include "korvelant/runtime/controller/snapshot.hpp"

namespace korvelant::desktop {

// While a Discord setup, recovery or exit holds the operation lock.
inline constexpr std::string_view k_discord_restarting = "Aguarde a reinicialização do Discord.";
// Once an exit has begun, or while a Discord stopped for a restart is still the program's.
inline constexpr std::string_view k_discord_restarting_first =
    "Aguarde a reinicialização do Discord antes de continuar.";

// Records that the user accepted that Discord may be restarted. The first acknowledgement also
// cancels the current work and lets the one-time restart start afresh.
std::expected<runtime::DesktopSnapshot, std::string> acknowledge_relaunch_notice(ShellApp& app,
                                                                                 runtime::DesktopRuntimeState& state);

// Registers or removes the start-at-login entry and keeps the preference; a failed registration is
// only logged, and the snapshot shows the requested value.
runtime::DesktopSnapshot set_start_at_login(ShellApp& app, runtime::DesktopRuntimeState& state, bool enabled);

}  // namespace korvelant::desktop
