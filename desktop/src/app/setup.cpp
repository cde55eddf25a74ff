#include "korvelant/desktop/app/setup.hpp"

#include <spdlog/logger.h>

#include "korvelant/core/async.hpp"
#include "korvelant/desktop/app/window_lifecycle.hpp"
#include "korvelant/desktop/startup/logging.hpp"
#include "korvelant/runtime/controller/publication.hpp"
#include "korvelant/runtime/controller/commands.hpp"
#include "korvelant/runtime/controller/runtime_loop.hpp"

namespace korvelant::desktop {

namespace {

namespace asio = boost::asio;

// The controller's runtime task: start-up, the first snapshot, then the ticks of the connection
// upkeep, each publishing what it found. A failed start-up is logged and the ticks run all the same.
asio::awaitable<void> run_controller(std::shared_ptr<ShellApp> app,
                                     std::shared_ptr<runtime::DesktopController> controller) {
    auto state = app->runtime_state();
    if (!state) state = std::make_shared<runtime::DesktopRuntimeState>(std::move(controller));
    auto log = [](std::string_view error) {
        logger(k_log_target)->error("desktop runtime initialization failed error={}", error);
    };
    co_await runtime::run_desktop_runtime(std::move(state), std::move(app), std::move(log));
}

// "Abrir painel", and the first half of "Sair…" and of a left click.
void open_panel(ShellApp& app) {
    if (show_main_window(app)) {
        if (StartupReveal* reveal = app.startup_reveal()) reveal->store(k_revealed);
    }
}

}  // namespace

void setup_app(const std::shared_ptr<ShellApp>& app, std::shared_ptr<runtime::DesktopController> controller,
               AsyncRuntime& runtime) {
    const std::string status_text = runtime::tray_text(controller->current_snapshot().status_label);
    if (auto built = app->facilities().build_tray(status_text); built) {
        app->register_tray_status(status_text);
    } else {
        logger(k_log_target)->warn("system tray unavailable; running with window only error={}", built.error());
    }
    runtime.start();
    core::spawn_detached(app->executor(), run_controller(app, std::move(controller)), "controller runtime");
}

void handle_tray_menu_event(const std::shared_ptr<ShellApp>& app, std::string_view item_id) {
    if (item_id == k_tray_open_item) {
        open_panel(*app);
    } else if (item_id == k_tray_quit_item) {
        open_panel(*app);
        // The panel opens its exit view; the program itself does not quit here.
        (void)app->emit_event(k_open_quit_event, "null");
    } else if (item_id == k_tray_check_item) {
        core::spawn_detached(app->executor(), tray_check_connection(app), "tray connection check");
    }
}

void handle_tray_icon_event(const std::shared_ptr<ShellApp>& app, const TrayIconEvent& event) {
    if (event.kind == TrayIconEvent::Kind::click && event.button == MouseButton::left && event.released) {
        open_panel(*app);
    }
}

asio::awaitable<void> tray_check_connection(std::shared_ptr<ShellApp> app) {
    const auto state = app->runtime_state();
    if (!state) co_return;
    // Published by the command; nobody receives the answer.
    (void)co_await runtime::command_check_connection(state, app);
}

}  // namespace korvelant::desktop
