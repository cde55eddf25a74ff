/*
 * Turns a process error into its English message, one fixed text per kind with the stored detail
 * appended when the kind carries one. It also formats an OS error number as its untranslated
 * description followed by the number.
 */
#include "korvelant/runtime/platform/discord_process_error.hpp"

#include <string.h>

namespace korvelant::runtime {

std::string DiscordProcessError::render() const {
    switch (kind_) {
        case Kind::inspect: return "could not inspect Discord process: " + detail_;
        case Kind::launcher_unavailable: return "Discord launcher unavailable: " + detail_;
        case Kind::identity_changed: return "Discord process identity changed before signalling";
        case Kind::signalling_unavailable: return "safe process signalling is unavailable: " + detail_;
        case Kind::stop_timeout: return "Discord did not exit within the stop timeout";
        case Kind::stop_failed: return "could not safely stop Discord: " + detail_;
        case Kind::start_failed: return "could not start Discord: " + detail_;
    }
    // Reached only if kind_ holds a value outside the listed enumerators, since each listed kind
    // returns above.
    return {};
}

std::string system_error_text(int error_number) {
    // The description without the locale's translation, as the log and error texts are English.
    const char* description = strerrordesc_np(error_number);
    // An unknown number such as 9999 gives "Unknown error 9999 (os error 9999)".
    std::string text = description ? description : "Unknown error " + std::to_string(error_number);
    return text + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace korvelant::runtime
