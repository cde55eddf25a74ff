/*
 * Starts the desktop program and runs it until the GTK shell returns. run installs the terminate
 * handler, reads the start-up settings and bridges GLib logging. It then builds the async runtime,
 * API session, controller and shared runtime state, builds the shell configuration on a config
 * thread and opens the display. Last, it wires the shell's hooks to the app handlers before
 * handing control to the shell's loop. The loop's exit code becomes the process status through
 * end_process, which flushes the logs and then skips destructors and static teardown.
 */
#include "korvelant/desktop/shell/run.hpp"

#include <gtk/gtk.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "korvelant/core/fatal.hpp"
#include "korvelant/desktop/app/async_runtime.hpp"
#include "korvelant/desktop/app/autostart.hpp"
#include "korvelant/desktop/app/config_thread.hpp"
#include "korvelant/desktop/app/dispatcher.hpp"
#include "korvelant/desktop/app/setup.hpp"
#include "korvelant/desktop/app/window_lifecycle.hpp"
#include "korvelant/desktop/shell/gtk_shell.hpp"
#include "korvelant/desktop/startup/startup.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/controller/service_api.hpp"
#include "korvelant/runtime/platform/linux_platform.hpp"

namespace korvelant::desktop {

namespace {

// An exception nobody caught is a broken invariant: one line and status 101, never a signal.
[[noreturn]] void on_terminate() noexcept {
    // Stays as the message when no exception is active or the active one does not derive from
    // std::exception.
    std::string what = "unknown exception";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            what = error.what();
        } catch (...) {
        }
    }
    core::fatal("uncaught exception: " + what);
}

[[noreturn]] void end_process(int code) {
    // Loggers are flushed first because _exit runs no destructors or atexit handlers that could
    // flush them.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(nullptr);
    // Workers may be blocked on the network or Discord; nothing waits for them.
    ::_exit(code);
}

}  // namespace

void install_terminate_handler() { std::set_terminate(on_terminate); }

void run(int argc, char** argv, protocol::ProgramProfile profile) {
    // Installed before start_up, so an exception thrown while reading the settings already goes
    // through on_terminate.
    install_terminate_handler();
    auto started = start_up(process_environment(), std::move(profile));
    // GLib records logged before this point go through GLib's own writer; from here on
    // write_record handles them.
    install_library_log_bridge();

    // Everything the program keeps lives until the process ends; nothing here is ever destroyed.
    auto* async = new AsyncRuntime();
    auto session = make_api_session(started);
    auto controller = runtime::DesktopController::create(
        started.config, started.settings.config_dir, runtime::make_service_api(session), runtime::make_linux_platform(),
        runtime::production_controller_options(async->blocking_executor(), started.profile));
    auto state = std::make_shared<runtime::DesktopRuntimeState>(controller);

    ShellConfig config = build_on_config_thread([] { return generated_context(panel_asset_table()); });

    // gtk_init_check returns FALSE instead of aborting when no display opens, so the failure ends
    // with the usual fatal message.
    if (gtk_init_check(nullptr, nullptr) == FALSE) core::fatal("failed to run korvelant: cannot open the display");
    GtkShellOptions options;
    options.config_home = started.settings.config_dir.parent_path();
    options.executable = current_executable;
    auto* shell = new GtkShell(std::move(config), std::move(options));
    // Each hook below captures the shared app, so the app lives as long as the shell keeps its
    // hooks.
    auto app = std::make_shared<ShellApp>(*shell, shell->queue(), async->executor(),
                                          ShellApp::Managed{.startup_reveal = true, .runtime = state});
    shell->set_hooks(ShellHooks{
        .setup = [app, controller, async] { setup_app(app, controller, *async); },
        .page_load = [app](std::string_view label, PageLoadEvent event) { handle_page_load(*app, label, event); },
        .close_requested = [app](std::string_view label) { return handle_close_request(*app, label); },
        .second_instance = [app] { handle_second_instance(*app); },
        .tray_menu = [app](std::string_view item) { handle_tray_menu_event(app, item); },
        .tray_icon = [app](const TrayIconEvent& event) { handle_tray_icon_event(app, event); },
        .invoke = [app](CommandMessage& message) { return invoke_handler(app, message); },
    });
    // Blocks in the shell's main loop; only its return reaches end_process, so run itself never
    // returns.
    const int code = shell->run(argc, argv);
    end_process(code);
}

}  // namespace korvelant::desktop
