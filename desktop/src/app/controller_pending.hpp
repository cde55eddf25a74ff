#pragma once

// The controller operations the shell calls that the controller does not offer yet. Each answers
// that the function is not available, so the panel shows its own text and nothing changes.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "korvelant/runtime/controller/commands.hpp"

namespace korvelant::desktop {

inline constexpr std::string_view k_not_available = "Esta função ainda não está disponível.";

}  // namespace korvelant::desktop
