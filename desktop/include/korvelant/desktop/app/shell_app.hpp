#pragma once

// The application handle: what the dispatcher, the shell commands, the window hooks and the tray
// handlers reach. It holds the shell's managed state (StartupReveal, the runtime state, the tray's
// status record once the tray exists), hands GUI work to the GUI queue, and is the window shell as
// the controller sees it (runtime::ShellPort). The window shell itself sits behind
// `ShellFacilities`, so everything here runs without a display in the tests.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "korvelant/desktop/app/gui_queue.hpp"
#include "korvelant/runtime/controller/publication.hpp"
#include "korvelant/runtime/controller/shell_port.hpp"

namespace korvelant::desktop {

// The target of the shell's own log events.
inline constexpr std::string_view k_log_target = "korvelant_desktop_lib";

enum class WindowRequest : std::uint8_t { unminimize, show, hide, focus };

// What the window shell does on the program's behalf. Calls marked "GUI thread" are made only there.
class ShellFacilities {
public:
    virtual ~ShellFacilities() = default;

    // Whether a window with this label exists. GUI thread.
    virtual bool has_window(std::string_view label) = 0;
    // One request to the window with this label; the shell's error when there is none or the
    // request fails. GUI thread.
    virtual std::expected<void, std::string> window_request(std::string_view label, WindowRequest request) = 0;
    // Hands an event with its JSON payload to every view that listens to it. GUI thread.
    virtual void deliver_event(std::string_view name, std::string_view payload) = 0;
    // Builds the tray icon and its menu with this status line. GUI thread.
    virtual std::expected<void, std::string> build_tray(std::string_view status_text) = 0;
    // Sets the text of the tray's status item. GUI thread.
    virtual void set_tray_status_text(std::string_view text) = 0;
    // Ends the event loop; the process then exits with `code`. GUI thread.
    virtual void quit(int code) = 0;
    // Registers (true) or removes (false) the start-at-login entry.
    virtual std::expected<void, std::string> set_autostart(bool enabled) = 0;
    // Opens the URL in the user's browser.
    virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

// How far the automatic reveal of window `main` has come.
using StartupReveal = std::atomic<std::uint8_t>;
inline constexpr std::uint8_t k_not_revealed = 0;
inline constexpr std::uint8_t k_revealing = 1;
inline constexpr std::uint8_t k_revealed = 2;

class ShellApp final : public runtime::ShellPort {
public:
    // The managed state the assembly registers. Both are always registered in the program; the
    // tests also build the handle without them.
    struct Managed {
        bool startup_reveal = true;
        std::shared_ptr<runtime::DesktopRuntimeState> runtime;
    };

    ShellApp(ShellFacilities& facilities, GuiQueue& queue, boost::asio::any_io_executor executor, Managed managed);
    ShellApp(const ShellApp&) = delete;
    ShellApp& operator=(const ShellApp&) = delete;

    ShellFacilities& facilities() noexcept { return facilities_; }
    GuiQueue& queue() noexcept { return queue_; }
    // The asynchronous runtime's executor, for commands and tasks started from the GUI thread.
    const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

    // --- managed state -----------------------------------------------------------------------------
    StartupReveal* startup_reveal() noexcept { return startup_reveal_.get(); }
    const std::shared_ptr<runtime::DesktopRuntimeState>& runtime_state() const noexcept { return runtime_state_; }
    // Registers the tray's status record with the text the item was built with. GUI thread, once.
    void register_tray_status(std::string text);

    // --- windows ------------------------------------------------------------------------------------
    // Carried out at once on the GUI thread; from any other thread queued, and answered as the queue
    // answers (the request's own outcome is then not known).
    std::expected<void, std::string> window_request(std::string_view label, WindowRequest request);

    // --- runtime::ShellPort -------------------------------------------------------------------------
    runtime::TrayStatusRecord* tray_status() override;
    // Queues the text for the tray item; never waits.
    void set_tray_text(std::string text) override;
    // Checks the name and the payload here, on the calling thread, and queues the delivery.
    std::expected<void, std::string> emit_event(std::string_view name, std::string payload) override;
    std::expected<void, std::string> open_url(std::string_view url) override;
    // Refuses new GUI tasks from now on and queues the end of the event loop with `code`.
    void request_exit(int code) override;

private:
    ShellFacilities& facilities_;
    GuiQueue& queue_;
    boost::asio::any_io_executor executor_;
    std::unique_ptr<StartupReveal> startup_reveal_;
    std::shared_ptr<runtime::DesktopRuntimeState> runtime_state_;
    std::unique_ptr<runtime::TrayStatusRecord> tray_storage_;
    std::atomic<runtime::TrayStatusRecord*> tray_{nullptr};
};

// Event names are what the bridge accepts: 1 to 128 ASCII letters, digits, '-', '/', ':' and '_'.
bool is_event_name(std::string_view name) noexcept;

}  // namespace korvelant::desktop
