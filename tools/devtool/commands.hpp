#pragma once

// korvelant-devtool: a developer's program, never installed, that drives the runtime's operations
// from a shell. Every subcommand prints one JSON value on standard output and exits 0 when the
// operation succeeded, 1 when it returned an error value (its JSON form printed), 2 for a usage
// error (a line on standard error).

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvelant::devtool {

using Args = std::span<const std::string_view>;

constexpr int k_ok = 0;
constexpr int k_failed = 1;
constexpr int k_usage = 2;

// Prints "usage: korvelant-devtool <text>" on standard error and answers k_usage.
int usage(std::string_view text);

// A small text file named by an option, read whole; nothing when it cannot be read or is over 1 MiB.
std::optional<std::string> read_option_file(std::string_view path);

// One function per command group; `args` excludes the group's own name.
int manifest_command(Args args);
// Exits 101 with start-up's own message where start-up would abort.
int settings_command(Args args);
int discord_command(Args args);
int frame_command(Args args);
int store_command(Args args);
// One call of the service API; see api_commands.cpp.
int api_command(Args args);
// Checks or repairs the engine in a directory; prints the progress calls and the result.
int engine_command(Args args);
// Runs the controller and reads one command a line; see controller_commands.cpp.
int controller_command(Args args);
// Opens one privileged session and drives it from standard input and signals; one JSON object a line.
int session_command(Args args);

}  // namespace korvelant::devtool
