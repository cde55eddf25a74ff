/*
 * Turns the two startup URLs into a RuntimeConfig that holds the app version, both URLs and fixed
 * wait limits, and copies the API URL into the tunnel settings as well.
 */
#include "korvelant/desktop/startup/runtime_config.hpp"

namespace korvelant::desktop {

// Both views are copied into owned strings, so the caller's buffers need not outlive the result.
RuntimeConfig build_runtime_config(std::string_view api_base_url, std::string_view web_base_url) {
    return RuntimeConfig{
        .app_version = std::string{k_app_version},
        .api_base_url = std::string{api_base_url},
        .web_base_url = std::string{web_base_url},
        .tunnel = TunnelSettings{.api_base_url = std::string{api_base_url},
                                 .launch_limit = std::chrono::seconds{90},
                                 .start_limit = std::chrono::seconds{60}},
        .discord_stop_wait = std::chrono::seconds{8},
        .discord_start_wait = std::chrono::seconds{10},
    };
}

}  // namespace korvelant::desktop
