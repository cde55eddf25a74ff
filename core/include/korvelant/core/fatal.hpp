#pragma once

#include <string_view>

namespace korvelant::core {

// Ends the process for a broken invariant: the English message and a line feed on standard error,
// then exit status 101. Never raises a signal, never runs destructors or atexit handlers.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace korvelant::core
