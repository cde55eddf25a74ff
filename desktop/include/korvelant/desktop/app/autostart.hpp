#pragma once

// Start at login: a Desktop Entry in the user's autostart folder that starts this program with no
// arguments. Enabling replaces the entry whole (temporary file, then rename); disabling removes it,
// and an entry that is already gone counts as removed.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace korvelant::desktop {

inline constexpr std::string_view k_autostart_entry_name = "korvelant.desktop";

class DesktopEntryAutostart {
public:
    // `config_home`: the folder that holds the program's own configuration folder; the entry goes to
    // its `autostart/`. `executable` gives the program's path when an entry is written.
    DesktopEntryAutostart(std::filesystem::path config_home,
                          std::function<std::expected<std::string, std::string>()> executable);

    std::expected<void, std::string> set(bool enabled);
    std::filesystem::path entry_path() const;

private:
    std::expected<void, std::string> enable();
    std::expected<void, std::string> disable();

    std::filesystem::path config_home_;
    std::function<std::expected<std::string, std::string>()> executable_;
};

// This program's path, read from /proc/self/exe.
std::expected<std::string, std::string> current_executable();

// The path of the program a process runs, read from its `exe` link under /proc.
std::expected<std::string, std::string> program_path(const std::filesystem::path& exe_link);

// The Exec value that runs `executable` with no arguments: quoted when it holds a reserved
// character, '%' doubled, then escaped as a Desktop Entry string.
std::string desktop_entry_exec(std::string_view executable);

// The whole entry for `executable`.
std::string autostart_entry_text(std::string_view executable);

}  // namespace korvelant::desktop
