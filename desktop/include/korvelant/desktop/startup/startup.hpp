#pragma once

#include "korvelant/desktop/startup/environment.hpp"
#include "korvelant/desktop/startup/runtime_config.hpp"

namespace korvelant::desktop {

struct StartupResult {
    StartupSettings settings;
    RuntimeConfig config;
};

// The first stretch of start-up, in its order: logging, the configuration directory, the two base
// URLs, then the runtime settings. Without a home directory the process ends here with status 101.
StartupResult start_up(const StartupEnvironment& env);

}  // namespace korvelant::desktop
