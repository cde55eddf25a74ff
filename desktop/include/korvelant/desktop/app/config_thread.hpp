#pragma once

// The shell configuration is one large value built on one stack: it gets a thread of its own with an
// 8 MiB stack, which the caller waits for.

#include <cstddef>
#include <functional>
#include <string_view>

#include "korvelant/desktop/config/shell_config.hpp"

namespace korvelant::desktop {

inline constexpr std::size_t k_config_stack_size = 8 * 1024 * 1024;
// At most 15 bytes: the kernel refuses longer thread names.
inline constexpr std::string_view k_config_thread_name = "korvelant-ctx";

// Runs `make` on its own thread and returns its value. A thread that cannot be made, joined, or whose
// `make` throws ends the process with status 101 and the reason on standard error.
ShellConfig build_on_config_thread(std::function<ShellConfig()> make, std::size_t stack_size = k_config_stack_size);

}  // namespace korvelant::desktop
