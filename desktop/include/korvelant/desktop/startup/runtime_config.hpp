#pragma once

// The runtime settings as start-up builds them; the records live with the runtime library.

#include <string_view>

#include "korvelant/runtime/runtime_config.hpp"

namespace korvelant::desktop {

inline constexpr std::string_view k_app_version = "0.1.3";

using runtime::RuntimeConfig;
using runtime::TunnelSettings;

// From the two normalised base URLs; cannot fail.
RuntimeConfig build_runtime_config(std::string_view api_base_url, std::string_view web_base_url);

}  // namespace korvelant::desktop
