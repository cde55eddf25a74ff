#pragma once

// The runtime settings, built once at start-up and never changed afterwards.

#include <chrono>
#include <string>
#include <string_view>

namespace korvelant::desktop {

inline constexpr std::string_view k_app_version = "0.1.3";

struct TunnelSettings {
    std::string api_base_url;  // the session request carries it to the helper
    std::chrono::seconds launch_timeout{90};  // helper start, authorisation prompt and handshake
    std::chrono::seconds start_timeout{60};   // from the session task's start to the first status
    bool operator==(const TunnelSettings&) const = default;
};

struct RuntimeConfig {
    std::string app_version;
    std::string api_base_url;
    std::string web_base_url;
    TunnelSettings tunnel;  // always present: Discord always goes through the tunnel
    std::chrono::seconds discord_stop_timeout{8};
    std::chrono::seconds discord_launch_timeout{10};
    bool operator==(const RuntimeConfig&) const = default;
};

// From the two normalised base URLs; cannot fail.
RuntimeConfig build_runtime_config(std::string_view api_base_url, std::string_view web_base_url);

}  // namespace korvelant::desktop
