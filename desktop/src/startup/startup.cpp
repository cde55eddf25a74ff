#include "korvelant/desktop/startup/startup.hpp"

#include "korvelant/desktop/startup/logging.hpp"

namespace korvelant::desktop {

StartupResult start_up(const StartupEnvironment& env) {
    init_logging(env);
    auto settings = read_startup_settings(env);
    if (!settings) abort_startup(settings.error());
    auto config = build_runtime_config(settings->api_base_url, settings->web_base_url);
    return StartupResult{.settings = std::move(*settings), .config = std::move(config)};
}

}  // namespace korvelant::desktop
