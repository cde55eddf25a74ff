#pragma once

// The report support receives: the controller's status, the compatibility facts, whether a usable
// tunnel runs, and one summary text to share, redacted before it leaves the program.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "korvelant/core/time.hpp"
#include "korvelant/runtime/controller/desktop_status.hpp"
#include "korvelant/runtime/platform/desktop_platform.hpp"

namespace korvelant::runtime {

class DesktopController;

struct DiagnosticsReport {
    core::UtcTime generated_at = *core::UtcTime::from_parts(0, 0);
    std::string app_version;
    PlatformKind platform = PlatformKind::linux;
    std::string arch;
    DesktopStatus status = DesktopStatus::not_activated;
    DiscordInstallType install_type = DiscordInstallType::unknown;
    bool discord_detected = false;
    bool proxy_bound = false;
    bool lease_active = false;  // a running session reports a usable tunnel
    bool automatic = false;
    std::optional<std::string> error_code;
    std::string summary_text;

    bool operator==(const DiagnosticsReport&) const = default;
};

// One compact object, keys in field order, a missing error code as null.
std::string to_json(const DiagnosticsReport& report);

// Never fails. Waits only for the session slot, before it reads the state.
boost::asio::awaitable<DiagnosticsReport> get_diagnostics(DesktopController& controller);

}  // namespace korvelant::runtime
