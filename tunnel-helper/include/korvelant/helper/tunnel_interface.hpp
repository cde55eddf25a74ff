#pragma once

#include <string_view>

namespace korvelant::helper {

// The tunnel interface the engine makes for a session; the routing rules never take it for the
// host's own way out.
inline constexpr std::string_view k_interface_name = "korvelant0";

}  // namespace korvelant::helper
