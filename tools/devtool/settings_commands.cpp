/*
 * Prints the start-up settings that the desktop program would derive from this process's
 * environment as JSON on stdout. The output covers the runtime configuration built from the API
 * and web base URLs, the configuration directory, the tunnel limits and wait times in seconds, and
 * the log colour flag and filter directives. If the settings cannot be read, it writes start-up's
 * own abort message to stderr and returns start-up's status instead. The directory path passes
 * through lossy_utf8 first, so the JSON text stays valid UTF-8 whatever bytes the path holds.
 */
#include <iostream>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "korvelant/core/json.hpp"
#include "korvelant/core/text.hpp"
#include "korvelant/desktop/startup/environment.hpp"
#include "korvelant/desktop/startup/logging.hpp"
#include "korvelant/desktop/startup/runtime_config.hpp"

namespace korvelant::devtool {

namespace {

// Paths are raw bytes; JSON wants UTF-8, so a byte that does not decode shows as U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t taken = 0;
        // Tries the shortest prefix first, up to four bytes and never past the end, and keeps the
        // first length that is valid on its own. For example, "\xC3\xA9" fails at length 1 and
        // passes at length 2, so taken is 2.
        for (std::size_t length = 1; length <= 4 && at + length <= bytes.size(); ++length) {
            if (core::is_valid_utf8(bytes.substr(at, length))) {
                taken = length;
                break;
            }
        }
        // No prefix is valid, so exactly one byte is replaced and skipped. A bad byte followed by
        // "a" therefore yields the replacement and then "a", and later valid text is never
        // swallowed.
        if (taken == 0) {
            out += "\xEF\xBF\xBD";
            at += 1;
        } else {
            out.append(bytes.substr(at, taken));
            at += taken;
        }
    }
    return out;
}

}  // namespace

int settings_command(Args args) {
    // The command takes no arguments; any argument at all is a usage error.
    if (!args.empty()) return usage("settings");
    const auto env = desktop::process_environment();
    // The log settings come from the same environment snapshot as the start-up settings, so both
    // parts of the output describe one moment.
    const auto log = desktop::log_settings_from(env);
    const auto settings = desktop::read_startup_settings(env, protocol::production_profile());
    if (!settings) {
        // Start-up itself stops here, with this message and status.
        std::cerr << desktop::startup_abort_message(settings.error()) << '\n';
        return 101;
    }
    // Only the two base URLs are passed in; the app version, tunnel limits and wait times come
    // from build_runtime_config itself.
    const auto config = desktop::build_runtime_config(settings->api_base_url, settings->web_base_url);

    core::json::Writer w{true};
    w.begin_object();
    w.key("app_version").string(config.app_version);
    w.key("api_base_url").string(config.api_base_url);
    w.key("web_base_url").string(config.web_base_url);
    w.key("config_dir").string(lossy_utf8(settings->config_dir.native()));
    w.key("tunnel").begin_object();
    w.key("api_base_url").string(config.tunnel.api_base_url);
    // Each duration's count() is cast to an unsigned 64-bit integer, which is the form the
    // writer's number() call takes here.
    w.key("launch_limit_secs").number(static_cast<std::uint64_t>(config.tunnel.launch_limit.count()));
    w.key("start_limit_secs").number(static_cast<std::uint64_t>(config.tunnel.start_limit.count()));
    w.end_object();
    w.key("discord_stop_wait_secs").number(static_cast<std::uint64_t>(config.discord_stop_wait.count()));
    w.key("discord_start_wait_secs").number(static_cast<std::uint64_t>(config.discord_start_wait.count()));
    w.key("log").begin_object();
    w.key("colours").boolean(log.colours);
    w.key("filter").begin_array();
    // Each directive is turned back into text, in the filter's own order.
    for (const auto& directive : log.filter.directives) w.string(desktop::directive_text(directive));
    w.end_array();
    w.end_object();
    w.end_object();
    std::cout << w.take_string() << '\n';
    return k_ok;
}

}  // namespace korvelant::devtool
