/*
 * Forwards window requests, tray text, events, links and exit to the shell facilities, posting
 * most of them to the GUI queue so they run on that thread. The tray status record is filled in
 * before its pointer is stored with release order, so a reader that loads the pointer with acquire
 * order sees the text.
 */
#include "korvelant/desktop/app/shell_app.hpp"

#include <utility>

#include "korvelant/core/text.hpp"

namespace korvelant::desktop {

ShellApp::ShellApp(ShellFacilities& facilities, GuiQueue& queue, boost::asio::any_io_executor executor, Managed managed)
    : facilities_(facilities),
      queue_(queue),
      executor_(std::move(executor)),
      startup_reveal_(managed.startup_reveal ? std::make_unique<StartupReveal>(k_not_revealed) : nullptr),
      runtime_state_(std::move(managed.runtime)) {}

void ShellApp::register_tray_status(std::string text) {
    tray_storage_ = std::make_unique<runtime::TrayStatusRecord>();
    tray_storage_->text = std::move(text);
    tray_.store(tray_storage_.get(), std::memory_order_release);
}

std::expected<void, std::string> ShellApp::window_request(std::string_view label, WindowRequest request) {
    // On the GUI thread the request runs at once and its own result comes back; elsewhere the
    // caller only learns whether the queue accepted the task, and the facilities' result is
    // dropped.
    if (queue_.on_gui_thread()) return facilities_.window_request(label, request);
    return queue_.run_on_gui(
        [this, label = std::string{label}, request] { (void)facilities_.window_request(label, request); });
}

runtime::TrayStatusRecord* ShellApp::tray_status() { return tray_.load(std::memory_order_acquire); }

void ShellApp::set_tray_text(std::string text) {
    queue_.post([this, text = std::move(text)] { facilities_.set_tray_status_text(text); });
}

std::expected<void, std::string> ShellApp::emit_event(std::string_view name, std::string payload) {
    // Names must pass is_event_name and the payload must be UTF-8 before anything is queued, so a
    // bad event fails here rather than on the GUI thread.
    if (!is_event_name(name)) return std::unexpected("invalid event name `" + std::string{name} + "`");
    // The payload crosses to the page as a UTF-8 string.
    if (!core::is_valid_utf8(payload)) return std::unexpected(std::string{"the event payload is not valid UTF-8"});
    queue_.post(
        [this, name = std::string{name}, payload = std::move(payload)] { facilities_.deliver_event(name, payload); });
    return {};
}

std::expected<void, std::string> ShellApp::open_url(std::string_view url) { return facilities_.open_url(url); }

void ShellApp::request_exit(int code) {
    // Refusing first makes later run_on_gui calls fail, while post still queues; the quit task
    // runs after every task already waiting.
    queue_.refuse_new_tasks();
    queue_.post([this, code] { facilities_.quit(code); });
}

bool is_event_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 128) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace korvelant::desktop
