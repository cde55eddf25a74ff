/*
 * Manages a desktop entry that starts the program at login. The executable's path is read from a
 * /proc link, quoted and escaped into an Exec value, and written as the whole entry file in the
 * autostart folder under the configuration home. Disabling removes that file. Errors come back as
 * text that names the path and gives the system's message.
 */
#include "korvelant/desktop/app/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/unique_fd.hpp"
#include "korvelant/runtime/store/private_file.hpp"

namespace korvelant::desktop {

namespace {

std::string system_error_text(std::string_view what, const std::filesystem::path& path, int error) {
    return std::string{what} + " " + path.string() + ": " + std::generic_category().message(error);
}

// Characters that make an Exec argument need quotes.
bool is_reserved(char c) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    return reserved.find(c) != std::string_view::npos;
}

}  // namespace

// Quoting is decided over the whole path first, so one reserved character anywhere quotes all of
// it; "/opt/my app/k" becomes "\"/opt/my app/k\"".
std::string desktop_entry_exec(std::string_view executable) {
    bool quote = false;
    for (const char c : executable) quote = quote || is_reserved(c);
    // Quoting and field codes first, as the launcher undoes them last.
    std::string argument;
    if (quote) argument += '"';
    for (const char c : executable) {
        // Only inside quotes: each of these four is itself reserved, so an unquoted path never
        // contains them.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
        argument += c;
        // A '%' is doubled whether or not the path is quoted, so the launcher does not read it as
        // a field code. '%' alone does not force quotes.
        if (c == '%') argument += '%';
    }
    if (quote) argument += '"';
    // Then the escapes of every string value in the file.
    std::string value;
    // The second pass escapes again what the first pass wrote: "/a$b" is "\"/a\\$b\"" after the
    // first pass and "\"/a\\\\$b\"" here.
    for (const char c : argument) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
                break;
        }
    }
    return value;
}

std::string autostart_entry_text(std::string_view executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=korvelant\n"
           "Exec=" +
           desktop_entry_exec(executable) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::expected<std::string, std::string> current_executable() { return program_path("/proc/self/exe"); }

std::expected<std::string, std::string> program_path(const std::filesystem::path& exe_link) {
    // readlink neither terminates nor reports truncation, so a result that fills all 4096 bytes is
    // refused rather than trusted.
    std::string path(4096, '\0');
    const ssize_t length = ::readlink(exe_link.c_str(), path.data(), path.size());
    if (length < 0) return std::unexpected(system_error_text("could not read", exe_link, errno));
    if (static_cast<std::size_t>(length) == path.size()) {
        return std::unexpected(std::string{"the program's path is too long"});
    }
    path.resize(static_cast<std::size_t>(length));
    // A file replaced while it runs (an update renames the new one over it) is named with this
    // mark; the entry must start the file now at that path. A real file of that name keeps it.
    constexpr std::string_view replaced = " (deleted)";
    struct stat info {};
    // The mark is cut only when no file by the marked name exists, which lstat failing shows.
    if (path.ends_with(replaced) && ::lstat(path.c_str(), &info) != 0) path.resize(path.size() - replaced.size());
    return path;
}

DesktopEntryAutostart::DesktopEntryAutostart(std::filesystem::path config_home,
                                             std::function<std::expected<std::string, std::string>()> executable)
    : config_home_(std::move(config_home)), executable_(std::move(executable)) {}

std::filesystem::path DesktopEntryAutostart::entry_path() const {
    return config_home_ / "autostart" / std::string{k_autostart_entry_name};
}

std::expected<void, std::string> DesktopEntryAutostart::set(bool enabled) { return enabled ? enable() : disable(); }

std::expected<void, std::string> DesktopEntryAutostart::enable() {
    auto executable = executable_();
    if (!executable) return std::unexpected(std::move(executable.error()));
    const std::string text = autostart_entry_text(*executable);

    const auto folder = entry_path().parent_path();
    std::error_code ec;
    // Succeeds without error when the folder already exists.
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(system_error_text("could not create", folder, ec.value()));
    // The entry is then written by name relative to this descriptor of the folder, with mode 0644.
    const core::UniqueFd dir{::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (!dir) return std::unexpected(system_error_text("could not open", folder, errno));

    const std::string name{k_autostart_entry_name};
    if (auto replaced = runtime::replace_file_at(dir.get(), name, core::as_bytes(text), 0644); !replaced) {
        return std::unexpected("could not write " + entry_path().string() + ": " + replaced.error().debug_string());
    }
    return {};
}

std::expected<void, std::string> DesktopEntryAutostart::disable() {
    const auto path = entry_path();
    // An entry that is already absent counts as removed, so disabling twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(system_error_text("could not remove", path, errno));
    }
    return {};
}

}  // namespace korvelant::desktop
