/*
 * Resolves the start-up settings from the process environment: the private configuration directory
 * and the API and web base URLs. StartupEnvironment abstracts the variable lookup and the
 * password-database home, so read_startup_settings can run against the real process or another
 * source. process_environment builds the real one from getenv and getpwuid_r. The directory comes
 * from an absolute XDG_CONFIG_HOME, otherwise from HOME or the password database plus .config.
 * Each URL falls back to the profile's built-in value.
 */
#include "korvelant/desktop/startup/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "korvelant/core/fatal.hpp"
#include "korvelant/core/text.hpp"

namespace korvelant::desktop {

namespace {

// Joins with one '/' unless the left part already ends with one.
std::string join(std::string_view left, std::string_view right) {
    std::string out{left};
    // Example: join("/home/a", ".config") and join("/home/a/", ".config") both give
    // "/home/a/.config", and an empty left part gives "/.config".
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(right);
    return out;
}

// Treats a set but empty value as unset, so an empty HOME falls through to the password database.
std::optional<std::string> non_empty(std::optional<std::string> value) {
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace

StartupEnvironment process_environment() {
    return StartupEnvironment{
        .variable = [](std::string_view name) -> std::optional<std::string> {
            const std::string key{name};
            const char* value = std::getenv(key.c_str());
            if (value == nullptr) return std::nullopt;
            return std::string{value};
        },
        .password_home = password_database_home,
    };
}

std::optional<std::string> password_database_home() {
    const long reported = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit, and 512 bytes is used then.
    const std::size_t size = reported > 0 ? static_cast<std::size_t>(reported) : 512;
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    // A lookup error and a uid with no entry, where found stays null, both give no home.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    if (found->pw_dir == nullptr) return std::nullopt;
    return std::string{found->pw_dir};
}

std::string_view error_name(ConfigDirError error) noexcept {
    switch (error) {
        case ConfigDirError::NoConfigDir: return "NoConfigDir";
    }
    return "NoConfigDir";
}

std::expected<std::filesystem::path, ConfigDirError> resolve_config_dir(const StartupEnvironment& env) {
    auto home = non_empty(env.variable("HOME"));
    if (!home) home = non_empty(env.password_home());
    if (home) {
        const auto xdg = env.variable("XDG_CONFIG_HOME");
        // A relative or empty XDG_CONFIG_HOME is ignored: with HOME=/home/a and
        // XDG_CONFIG_HOME=cfg the base is /home/a/.config.
        const bool absolute = xdg && !xdg->empty() && xdg->front() == '/';
        const std::string config_home = absolute ? *xdg : join(*home, ".config");
        return std::filesystem::path{join(config_home, k_config_folder)};
    }
    // A second look at the password database, which may have been briefly unreachable; this path
    // does not consult XDG_CONFIG_HOME.
    if (auto again = non_empty(env.password_home())) {
        return std::filesystem::path{join(join(*again, ".config"), k_config_folder)};
    }
    return std::unexpected(ConfigDirError::NoConfigDir);
}

std::string read_base_url(const StartupEnvironment& env, std::string_view name, std::string_view built_in) {
    const auto value = env.variable(name);
    // Unset, non-UTF-8 or blank values keep the built-in URL; any other value is returned as it
    // stands.
    if (!value || !core::is_valid_utf8(*value) || core::is_blank(*value)) return std::string{built_in};
    return *value;
}

// Strips every trailing slash: "base//" becomes "base" and "///" becomes empty.
std::string normalise_base_url(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string{url};
}

std::expected<StartupSettings, ConfigDirError> read_startup_settings(const StartupEnvironment& env,
                                                                     const protocol::ProgramProfile& profile) {
    auto config_dir = resolve_config_dir(env);
    if (!config_dir) return std::unexpected(config_dir.error());
    // The directory is resolved first, so a missing one returns its error before any URL variable
    // is read.
    auto api = read_base_url(env, "KORVELANT_API_URL", profile.api_base_url);
    auto web = read_base_url(env, "KORVELANT_WEB_URL", profile.portal_base_url);
    return StartupSettings{
        .config_dir = std::move(*config_dir),
        .api_base_url = normalise_base_url(api),
        .web_base_url = normalise_base_url(web),
    };
}

std::string startup_abort_message(ConfigDirError error) {
    return "não foi possível resolver o diretório privado de configuração do usuário: " +
           std::string{error_name(error)};
}

void abort_startup(ConfigDirError error) noexcept {
    // Nothing else runs yet: the message and status 101 are all there is to do.
    core::fatal(startup_abort_message(error));
}

}  // namespace korvelant::desktop
