#pragma once

#include "korvelant/protocol/profile.hpp"

namespace korvelant::desktop {

// Sends the log records of GLib, GTK and WebKit to the program's own log, under their domains as
// targets. A fatal record is written and ends the process with status 101, never with a signal.
void install_library_log_bridge();

// An exception that nobody caught ends the process with "uncaught exception: …" and status 101.
void install_terminate_handler();

// korvelant-desktop from start to end with the program's profile: start-up, the controller, the
// shell, the event loop. Ends the process with the code the exit asked for, or 101 when start-up
// cannot go on.
[[noreturn]] void run(int argc, char** argv, protocol::ProgramProfile profile);

}  // namespace korvelant::desktop
