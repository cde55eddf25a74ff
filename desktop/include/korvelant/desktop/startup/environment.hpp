#pragma once

// The first stretch of start-up: the private configuration directory and the two base URLs, read
// once from the environment. Nothing here creates files, logs or touches the network.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvelant/protocol/profile.hpp"

namespace korvelant::desktop {

// Where start-up reads its inputs. The production form reads the process environment and the
// password database; tests hand in their own tables.
struct StartupEnvironment {
    // The raw bytes of an environment variable, or none when it is unset.
    std::function<std::optional<std::string>(std::string_view name)> variable;
    // The home directory field of the password database entry of the real user id, or none when the
    // lookup fails.
    std::function<std::optional<std::string>()> password_home;
};

StartupEnvironment process_environment();

// The password database lookup for the real user id, with a buffer of the size the system reports
// for one entry (512 bytes when it reports none).
std::optional<std::string> password_database_home();

enum class ConfigDirError { NoConfigDir };
std::string_view error_name(ConfigDirError error) noexcept;  // "NoConfigDir"

// The folder under the configuration home that holds the program's own files.
inline constexpr std::string_view k_config_folder = "korvelant";

// HOME when set and non-empty (used as it is, even relative), else the password database's home;
// XDG_CONFIG_HOME only when it begins with '/'. The result need not exist.
std::expected<std::filesystem::path, ConfigDirError> resolve_config_dir(const StartupEnvironment& env);

// The variable's value exactly as set when it is valid UTF-8 and not blank, else `built_in`.
std::string read_base_url(const StartupEnvironment& env, std::string_view name, std::string_view built_in);

// `url` without any trailing '/' characters; nothing else changes.
std::string normalise_base_url(std::string_view url);

struct StartupSettings {
    std::filesystem::path config_dir;
    std::string api_base_url;  // normalised
    std::string web_base_url;  // normalised
};

// The configuration directory, then KORVELANT_API_URL and KORVELANT_WEB_URL, in that order; the
// profile's service API and portal bases where a variable gives none.
std::expected<StartupSettings, ConfigDirError> read_startup_settings(const StartupEnvironment& env,
                                                                     const protocol::ProgramProfile& profile);

// The text written to standard error when start-up cannot go on.
std::string startup_abort_message(ConfigDirError error);

// Writes the message on standard error and ends the process with status 101.
[[noreturn]] void abort_startup(ConfigDirError error) noexcept;

}  // namespace korvelant::desktop
