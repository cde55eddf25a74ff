/*
 * Maps the platform enums to the fixed strings used on the wire, and serialises a
 * CompatibilityReport to JSON using those names.
 */
#include "korvelant/runtime/platform/desktop_platform.hpp"

#include "korvelant/core/json.hpp"

namespace korvelant::runtime {

// Each wire_name returns a string literal, so the view never dangles. A value outside the enum
// falls through the switch to a fixed default, here "linux".
std::string_view wire_name(PlatformKind kind) noexcept {
    switch (kind) {
        case PlatformKind::linux: return "linux";
        case PlatformKind::macos: return "macos";
        case PlatformKind::windows: return "windows";
    }
    return "linux";
}

std::string_view wire_name(DiscordInstallType type) noexcept {
    switch (type) {
        case DiscordInstallType::snap: return "snap";
        case DiscordInstallType::native: return "native";
        case DiscordInstallType::app_bundle: return "app_bundle";
        case DiscordInstallType::squirrel: return "squirrel";
        case DiscordInstallType::unknown: return "unknown";
    }
    return "unknown";
}

// An unrecognised stop outcome is reported as "signalled".
std::string_view wire_name(StopOutcome outcome) noexcept {
    switch (outcome) {
        case StopOutcome::cancelled: return "cancelled";
        case StopOutcome::already_exited: return "already_exited";
        case StopOutcome::signalled: return "signalled";
    }
    return "signalled";
}

// An unrecognised recovery state is reported as "not_owned".
std::string_view wire_name(RecoveryState state) noexcept {
    switch (state) {
        case RecoveryState::not_owned: return "not_owned";
        case RecoveryState::running: return "running";
        case RecoveryState::exited: return "exited";
    }
    return "not_owned";
}

// Keys are written in a fixed order, and issues become a string array in the report's order; an
// empty list gives an empty array.
std::string to_json(const CompatibilityReport& report) {
    core::json::Writer w;
    w.begin_object();
    w.key("checked").boolean(report.checked);
    w.key("supported").boolean(report.supported);
    w.key("platform").string(wire_name(report.platform));
    w.key("arch").string(report.arch);
    w.key("discord_detected").boolean(report.discord_detected);
    w.key("install_type").string(wire_name(report.install_type));
    w.key("summary").string(report.summary);
    w.key("issues").begin_array();
    for (const auto& issue : report.issues) w.string(issue);
    w.end_array();
    w.end_object();
    return w.take_string();
}

}  // namespace korvelant::runtime
