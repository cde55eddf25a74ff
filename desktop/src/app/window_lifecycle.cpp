/*
 * Shows the main window at start-up through the StartupReveal atomic: a caller claims it by moving
 * it from not revealed to revealing, and on failure gives the claim back so a later page load or
 * frontend_ready call can try again. The frontend's ready call and the page-load event both send
 * the reveal through the GUI queue. The tray, a second start and a close request mark the window
 * revealed directly, so a later start-up reveal does nothing.
 */
#include "korvelant/desktop/app/window_lifecycle.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include "korvelant/core/async.hpp"
#include "korvelant/desktop/config/shell_config.hpp"
#include "korvelant/desktop/startup/logging.hpp"

namespace korvelant::desktop {

namespace {

using Outcome = std::expected<void, std::string>;

// Gives the claim back; a store of 2 made meanwhile (a second start) stays.
void release_claim(StartupReveal& reveal) {
    std::uint8_t expected = k_revealing;
    reveal.compare_exchange_strong(expected, k_not_revealed);
}

// Marks the window revealed after the tray or a second start showed it.
void mark_revealed(StartupReveal* reveal) {
    if (reveal != nullptr) reveal->store(k_revealed);
}

}  // namespace

Outcome reveal_startup_window(ShellApp& app) {
    StartupReveal* reveal = app.startup_reveal();
    if (reveal == nullptr) return std::unexpected(std::string{k_window_not_ready});
    std::uint8_t expected = k_not_revealed;
    // Any other value means another caller holds the claim or the window is already revealed, and
    // that counts as success.
    if (!reveal->compare_exchange_strong(expected, k_revealing)) return {};
    if (!app.facilities().has_window(k_main_window_label)) {
        release_claim(*reveal);
        return std::unexpected(std::string{k_window_not_ready});
    }
    if (!app.window_request(k_main_window_label, WindowRequest::show)) {
        release_claim(*reveal);
        return std::unexpected(std::string{k_window_not_opened});
    }
    (void)app.window_request(k_main_window_label, WindowRequest::focus);
    expected = k_revealing;
    // Only moves revealing to revealed, so a store of revealed made meanwhile by the tray is kept
    // as it is.
    reveal->compare_exchange_strong(expected, k_revealed);
    return {};
}

boost::asio::awaitable<Outcome> frontend_ready(std::shared_ptr<ShellApp> app, std::string window_label) {
    if (window_label != k_main_window_label) co_return std::unexpected(std::string{k_invalid_startup_window});
    auto [sender, receiver] = core::make_reply<Outcome>();
    auto reveal_on_main_thread = [app, sender = std::move(sender)]() mutable {
        (void)sender.send(reveal_startup_window(*app));
    };
    if (!app->queue().run_on_gui(std::move(reveal_on_main_thread))) {
        co_return std::unexpected(std::string{k_window_not_opened});
    }
    // The reveal's result comes back from the GUI thread through the reply; a failed receive is
    // reported as the window not opened.
    auto outcome = co_await receiver.receive();
    if (!outcome) co_return std::unexpected(std::string{k_window_not_opened});
    co_return std::move(*outcome);
}

void handle_page_load(ShellApp& app, std::string_view label, PageLoadEvent event) {
    if (label != k_main_window_label || event != PageLoadEvent::finished) return;
    // Captures app by reference, so the ShellApp must outlive the queued task.
    auto reveal_after_page_load = [&app] {
        if (auto revealed = reveal_startup_window(app); !revealed) {
            logger(k_log_target)->error("could not show the loaded desktop window error={}", revealed.error());
        }
    };
    if (auto scheduled = app.queue().run_on_gui(std::move(reveal_after_page_load)); !scheduled) {
        logger(k_log_target)->error("could not schedule the loaded desktop window error={}", scheduled.error());
    }
}

bool handle_close_request(ShellApp& app, std::string_view label) {
    if (label == k_main_window_label) mark_revealed(app.startup_reveal());
    (void)app.window_request(label, WindowRequest::hide);
    // Hides the window instead of closing it, and marks the start-up reveal done so a later page
    // load does not show it again; the result is always true.
    return true;
}

Outcome show_main_window(ShellApp& app) {
    if (!app.facilities().has_window(k_main_window_label)) {
        return std::unexpected("window `" + std::string{k_main_window_label} + "` not found");
    }
    (void)app.window_request(k_main_window_label, WindowRequest::unminimize);
    if (auto shown = app.window_request(k_main_window_label, WindowRequest::show); !shown) return shown;
    (void)app.window_request(k_main_window_label, WindowRequest::focus);
    return {};
}

void handle_second_instance(ShellApp& app) {
    if (show_main_window(app)) mark_revealed(app.startup_reveal());
}

}  // namespace korvelant::desktop
