#pragma once

// The runtime settings, built once at start-up and never changed afterwards. The controller keeps a
// copy; the tunnel client receives a copy of the tunnel settings with every session start.

#include <chrono>
#include <string>

namespace korvelant::runtime {

struct TunnelSettings {
    std::string api_base_url;                // the session request carries it to the helper
    std::chrono::seconds launch_limit{90};   // helper start, authorisation prompt and handshake
    std::chrono::seconds start_limit{60};    // from the session task's start to the first status
    bool operator==(const TunnelSettings&) const = default;
};

struct RuntimeConfig {
    std::string app_version;
    std::string api_base_url;  // normalised: no trailing '/'
    std::string web_base_url;  // the portal's base, normalised the same way
    TunnelSettings tunnel;     // always present: Discord always goes through the tunnel
    std::chrono::seconds discord_stop_wait{8};    // how long a safe stop of Discord waits for it to exit
    std::chrono::seconds discord_start_wait{10};  // how long a launched Discord may take to appear
    bool operator==(const RuntimeConfig&) const = default;
};

}  // namespace korvelant::runtime
