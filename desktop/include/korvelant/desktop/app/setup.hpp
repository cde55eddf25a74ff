#pragma once

// The setup hook and the tray: once the event loop runs, the tray is built (a tray that cannot be
// is logged, and the program goes on with its window only) and the controller's runtime task
// starts. The tray's menu and icon events come back here.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "korvelant/desktop/app/async_runtime.hpp"
#include "korvelant/desktop/app/shell_app.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"

namespace korvelant::desktop {

inline constexpr std::string_view k_tray_icon_id = "korvelant-tray";
inline constexpr std::string_view k_tray_tooltip = "korvelant";
inline constexpr std::string_view k_tray_status_item = "tray_status";
inline constexpr std::string_view k_tray_open_item = "tray_open";
inline constexpr std::string_view k_tray_check_item = "tray_check";
inline constexpr std::string_view k_tray_quit_item = "tray_quit";
inline constexpr std::string_view k_tray_open_label = "Abrir painel";
inline constexpr std::string_view k_tray_check_label = "Verificar conexão";
inline constexpr std::string_view k_tray_quit_label = "Sair…";
inline constexpr std::string_view k_open_quit_event = "korvelant://open-quit";

// The setup hook. GUI thread, once. Never fails.
void setup_app(const std::shared_ptr<ShellApp>& app, std::shared_ptr<runtime::DesktopController> controller,
               AsyncRuntime& runtime);

// A chosen item of the tray menu, by its id. GUI thread.
void handle_tray_menu_event(const std::shared_ptr<ShellApp>& app, std::string_view item_id);

enum class MouseButton : std::uint8_t { left, middle, right };
struct TrayIconEvent {
    enum class Kind : std::uint8_t { click, double_click, enter, move, leave } kind = Kind::click;
    MouseButton button = MouseButton::left;
    bool released = false;  // for a click: the button went up
};
// An event of the tray icon. GUI thread.
void handle_tray_icon_event(const std::shared_ptr<ShellApp>& app, const TrayIconEvent& event);

// "Verificar conexão": checks the connection and publishes what the check found; a failed check
// publishes nothing and is not reported.
boost::asio::awaitable<void> tray_check_connection(std::shared_ptr<ShellApp> app);

}  // namespace korvelant::desktop
