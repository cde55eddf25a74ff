#pragma once

// korvelant-devtool: a developer's program, never installed, that drives the runtime's operations
// from a shell. Every subcommand prints one JSON value on standard output and exits 0 when the
// operation succeeded, 1 when it returned an error value (its JSON form printed), 2 for a usage
// error (a line on standard error).

#include <functional>
#include <initializer_list>
#include <map>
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

// Options by name without their leading "--".
using Options = std::map<std::string_view, std::string_view, std::less<>>;

// "--name value" pairs, each name at most once and one of `allowed` (given without "--"); nothing
// for anything else.
std::optional<Options> parse_options(Args args, std::initializer_list<std::string_view> allowed);

// One function per command group; `args` excludes the group's own name.
int manifest_command(Args args);
// Exits 101 with start-up's own message where start-up would abort.
int settings_command(Args args);
int discord_command(Args args);
int frame_command(Args args);
int store_command(Args args);
// One call of the service API; see api_commands.cpp.
int api_command(Args args);
// Checks or repairs the engine in a directory (prints the progress calls and the result), or takes
// one file out of a release archive.
int engine_command(Args args);
// The helper's tunnel pieces: a lease request, the engine configuration, the default routes and the
// interface check; see helper_commands.cpp.
int helper_command(Args args);
// Runs the controller and reads one command a line; see controller_commands.cpp.
int controller_command(Args args);
// The helper's engine pieces: staging, one engine run, error-output diagnosis and the tunnel probes;
// see helper_engine_commands.cpp.
int helper_engine_command(std::string_view command, Args rest);
// The embedded panel's asset table and the policy served with its page; see panel_commands.cpp.
int panel_command(Args args);
// Opens one privileged session and drives it from standard input and signals; one JSON object a line.
int session_command(Args args);

}  // namespace korvelant::devtool
