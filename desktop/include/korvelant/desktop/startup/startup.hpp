#pragma once

#include <memory>

#include "korvelant/desktop/startup/environment.hpp"
#include "korvelant/desktop/startup/runtime_config.hpp"
#include "korvelant/protocol/profile.hpp"
#include "korvelant/runtime/session/api_session.hpp"

namespace korvelant::desktop {

struct StartupResult {
    StartupSettings settings;
    RuntimeConfig config;
    // The program's profile, handed down from `main`: the trust anchor and engine manifest the
    // runtime's parts are built with.
    protocol::ProgramProfile profile;
};

// The first stretch of start-up, in its order: logging, the configuration directory, the two base
// URLs (the profile's unless the environment names others), then the runtime settings. Without a
// home directory the process ends here with status 101.
StartupResult start_up(const StartupEnvironment& env, protocol::ProgramProfile profile);

// The program's one service API session: start-up's two bases and the profile's trust.
std::shared_ptr<runtime::ApiSession> make_api_session(const StartupResult& started);

}  // namespace korvelant::desktop
