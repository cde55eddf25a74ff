/*
 * Brings the desktop app up in a fixed order: logging first, then the startup settings for the
 * profile (a failure there goes to abort_startup), then the runtime config built from the
 * settings' URLs. The resulting StartupResult later seeds an API session with the same URLs and
 * profile.
 */
#include "korvelant/desktop/startup/startup.hpp"

#include "korvelant/desktop/startup/logging.hpp"

namespace korvelant::desktop {

StartupResult start_up(const StartupEnvironment& env, protocol::ProgramProfile profile) {
    init_logging(env);
    auto settings = read_startup_settings(env, profile);
    if (!settings) abort_startup(settings.error());
    auto config = build_runtime_config(settings->api_base_url, settings->web_base_url);
    // The settings and profile are moved into the result, so the config's URLs are copies of the
    // settings' own.
    return StartupResult{.settings = std::move(*settings), .config = std::move(config), .profile = std::move(profile)};
}

std::shared_ptr<runtime::ApiSession> make_api_session(const StartupResult& started) {
    return runtime::ApiSession::create(started.config.api_base_url, started.config.web_base_url, started.profile);
}

}  // namespace korvelant::desktop
