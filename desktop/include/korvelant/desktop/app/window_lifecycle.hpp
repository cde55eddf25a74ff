#pragma once

// Window `main`: revealed once, when its page has loaded or the panel says it is ready, whichever
// comes first; hidden, never destroyed, when closed; shown again by the tray and by a second start.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "korvelant/desktop/app/shell_app.hpp"

namespace korvelant::desktop {

inline constexpr std::string_view k_window_not_ready = "A janela ainda não está pronta.";
inline constexpr std::string_view k_window_not_opened = "Não foi possível abrir a janela.";
inline constexpr std::string_view k_invalid_startup_window = "Janela de inicialização inválida.";

// Claims the reveal (0 → 1), shows and focuses `main`, and marks it revealed (1 → 2), or gives the
// claim back (1 → 0) when the window is missing or will not show. Succeeds at once when a reveal
// already ran or runs. GUI thread only.
std::expected<void, std::string> reveal_startup_window(ShellApp& app);

// The panel's `frontend_ready`, on the asynchronous runtime: reveals through the GUI thread and
// waits for the outcome.
boost::asio::awaitable<std::expected<void, std::string>> frontend_ready(std::shared_ptr<ShellApp> app,
                                                                        std::string window_label);

enum class PageLoadEvent : std::uint8_t { started, finished };
// The page-load hook: a finished load of `main` schedules the reveal on the GUI thread.
void handle_page_load(ShellApp& app, std::string_view label, PageLoadEvent event);

// The window-event hook for a close request: the close is always prevented and the window hidden;
// closing `main` also ends the automatic reveal. Returns true: the window must not be destroyed.
bool handle_close_request(ShellApp& app, std::string_view label);

// Restores, shows and focuses `main`; the shell's error when it is missing or will not show.
std::expected<void, std::string> show_main_window(ShellApp& app);

// A second start of the program: show the window; its arguments and working directory are ignored.
void handle_second_instance(ShellApp& app);

}  // namespace korvelant::desktop
