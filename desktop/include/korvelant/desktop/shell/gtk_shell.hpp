#pragma once

// The window shell on GTK 3 and WebKitGTK 4.1: one GtkApplication (single instance), the windows
// with their web views, the application's URI scheme serving the embedded files, the script bridge
// with its checks, the tray, the autostart entry and the URL opener. The program's logic reaches it
// through `ShellFacilities` and is called back through `ShellHooks`; nothing here decides anything
// of the program's own. GTK must have been initialised (gtk_init_check) before it is built.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "korvelant/desktop/app/dispatcher.hpp"
#include "korvelant/desktop/app/gui_queue.hpp"
#include "korvelant/desktop/app/setup.hpp"
#include "korvelant/desktop/app/shell_app.hpp"
#include "korvelant/desktop/app/window_lifecycle.hpp"
#include "korvelant/desktop/config/shell_config.hpp"

namespace korvelant::desktop {

// What the shell calls back, always on the GUI thread. A hook left empty is not called.
struct ShellHooks {
    std::function<void()> setup;  // once, from an idle source, when the event loop runs
    std::function<void(std::string_view label, PageLoadEvent event)> page_load;
    std::function<bool(std::string_view label)> close_requested;  // true: prevent the close
    std::function<void()> second_instance;
    std::function<void(std::string_view item_id)> tray_menu;
    std::function<void(const TrayIconEvent& event)> tray_icon;
    std::function<bool(CommandMessage& message)> invoke;  // false: no such command
};

struct GtkShellOptions {
    // Where the start-at-login entry goes: the configuration home (its autostart/ folder).
    std::filesystem::path config_home;
    std::function<std::expected<std::string, std::string>()> executable;
    // A second start hands over to the first; tests that run several shells in one process turn it off.
    bool single_instance = true;
    // Pages get the script bridge; the panel harness turns it off to show the page as a plain browser
    // would (the panel's preview).
    bool page_bridge = true;
};

class GtkShell final : public ShellFacilities {
public:
    GtkShell(ShellConfig config, GtkShellOptions options);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    GuiQueue& queue() noexcept;
    const ShellConfig& config() const noexcept;
    void set_hooks(ShellHooks hooks);

    // Registers the application and runs the event loop until `quit`; then the exit code given to
    // `quit`. In a second start, hands the command line to the first and gives its status (0).
    int run(int argc, char** argv);

    // Creates a window from its record, hidden unless the record says otherwise, and starts loading
    // its page. The application's window `main` is created this way when the application starts.
    void create_window(const WindowConfig& window);

    // --- ShellFacilities ---------------------------------------------------------------------------
    bool has_window(std::string_view label) override;
    std::expected<void, std::string> window_request(std::string_view label, WindowRequest request) override;
    void deliver_event(std::string_view name, std::string_view payload) override;
    std::expected<void, std::string> build_tray(std::string_view status_text) override;
    void set_tray_status_text(std::string_view text) override;
    void quit(int code) override;
    std::expected<void, std::string> set_autostart(bool enabled) override;
    std::expected<void, std::string> open_url(std::string_view url) override;

    struct Impl;
    Impl& impl() noexcept { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvelant::desktop
