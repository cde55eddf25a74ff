#pragma once

#include <expected>
#include <string>
#include <vector>

#include "korvelant/runtime/platform/discord_process_error.hpp"

namespace korvelant::runtime {

// Starts `path` with `args` in a session of its own: standard streams on the null device, no other
// descriptor, an empty signal mask and default SIGTERM, SIGPIPE and SIGCHLD handling. Succeeds once
// the program image has been loaded; a detached thread reaps the child by its own pid.
std::expected<void, DiscordProcessError> spawn_detached(const std::string& path,
                                                        const std::vector<std::string>& args);

}  // namespace korvelant::runtime
