#pragma once

// The inside of GtkShell, for its own source and for the tests that drive the real web views.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gobject.hpp"
#include "tray.hpp"
#include "korvelant/desktop/app/autostart.hpp"
#include "korvelant/desktop/app/bridge.hpp"
#include "korvelant/desktop/shell/gtk_shell.hpp"

namespace korvelant::desktop {

struct ShellWindow {
    ShellWindow() = default;
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;
    // The application keeps its windows once its run has ended, and a page still loading would go on
    // asking the shell's scheme for its files and reporting to these handlers whenever a loop runs
    // again (a second run in the same process): the window and its page end with the shell.
    ~ShellWindow() {
        if (view != nullptr) {
            g_signal_handlers_disconnect_by_data(view, this);
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), this);
        }
        if (window != nullptr) {
            g_signal_handlers_disconnect_by_data(window, this);
            gtk_widget_destroy(window);
        }
    }

    GtkShell::Impl* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;  // owned by the application, destroyed only with the shell
    WebKitWebView* view = nullptr;
    ViewListeners listeners;
};

struct GtkShell::Impl {
    Impl(ShellConfig c, GtkShellOptions o)
        : config(std::move(c)),
          options(std::move(o)),
          queue([this](GuiQueue&) { arm(); }),
          autostart(options.config_home, options.executable ? options.executable : std::function{current_executable}) {}

    ~Impl() {
        std::lock_guard lock{armed_mutex};
        if (armed_source != nullptr) g_source_destroy(armed_source);
    }

    // One idle source at a time drains the queue; GLib wakes the GUI thread for it.
    void arm() {
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                {
                    std::lock_guard lock{self->armed_mutex};
                    self->armed_source = nullptr;
                }
                self->queue.drain();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        {
            std::lock_guard lock{armed_mutex};
            armed_source = source;
        }
        g_source_attach(source, nullptr);
        g_source_unref(source);
    }

    ShellWindow* find(std::string_view label) {
        for (auto& window : windows) {
            if (window->label == label) return window.get();
        }
        return nullptr;
    }

    ShellConfig config;
    GtkShellOptions options;
    GuiQueue queue;
    DesktopEntryAutostart autostart;
    ShellHooks hooks;
    detail::GObjectPtr<GtkApplication> application;
    detail::GObjectPtr<WebKitWebContext> web_context;
    std::vector<std::unique_ptr<ShellWindow>> windows;
    std::unique_ptr<detail::Tray> tray;
    std::optional<int> exit_code;
    bool setup_done = false;
    std::mutex armed_mutex;
    GSource* armed_source = nullptr;
};

}  // namespace korvelant::desktop
