#pragma once

// What the controller needs of the window shell: the tray's status item, the panel's events, the URL
// opener and the request to end the application. The shell implements it; tools and tests print or
// record.

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace korvelant::runtime {

// The tray's status item as the shell keeps it once the tray is built: the text last handed to it,
// behind the record's mutex. Only snapshot publication writes the text after start-up.
struct TrayStatusRecord {
    std::mutex mutex;
    std::string text;
};

class ShellPort {
public:
    virtual ~ShellPort() = default;

    // The tray's record, or null when the shell runs without a tray.
    virtual TrayStatusRecord* tray_status() = 0;
    // Hands the text to the GUI thread for the tray's status item and returns at once; texts reach
    // the item in the order of the calls. Called with the record's mutex held, so it never waits.
    virtual void set_tray_text(std::string text) = 0;
    // Sends a named event with a JSON payload to every web view.
    virtual std::expected<void, std::string> emit_event(std::string_view name, std::string payload) = 0;
    // Opens the URL in the default browser; the error is the opener's text.
    virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
    // Asks the application to exit with `code`; returns at once.
    virtual void request_exit(int code) = 0;
};

}  // namespace korvelant::runtime
