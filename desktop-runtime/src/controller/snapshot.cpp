/*
 * Serialises a DesktopSnapshot into the JSON sent to the shell, and maps each DesktopStatus to its
 * wire and display names. Statuses are looked up by numeric value in a single table, so the
 * table's rows must follow the enumeration's order. Absent optional values are written as JSON
 * null rather than left out, so every key is always present.
 */
#include "korvelant/runtime/controller/snapshot.hpp"

#include <array>

#include "korvelant/core/json.hpp"

namespace korvelant::runtime {

namespace {

// Each row holds one status's snake_case name, written into JSON, and the name returned by
// display_name.
struct StatusNames {
    std::string_view wire;
    std::string_view display;
};

// In the enumeration's order.
constexpr std::array<StatusNames, 9> k_status_names{{
    {"not_activated", "NotActivated"},
    {"checking_compatibility", "CheckingCompatibility"},
    {"connecting", "Connecting"},
    {"waiting_for_discord", "WaitingForDiscord"},
    {"configuring", "Configuring"},
    {"configured", "Configured"},
    {"paused", "Paused"},
    {"update_available", "UpdateAvailable"},
    {"error", "Error"},
}};

// Writes an RFC 3339 timestamp, or null when the time is absent, so the preceding key always gets
// a value.
void optional_time(core::json::Writer& w, const std::optional<core::UtcTime>& value) {
    if (value) {
        w.string(core::format_rfc3339(*value));
    } else {
        w.null();
    }
}

}  // namespace

std::string_view wire_name(DesktopStatus status) noexcept {
    // The status must be one of the table's nine values, because its numeric value is used
    // directly as the row index.
    return k_status_names[static_cast<std::size_t>(status)].wire;
}

std::string_view display_name(DesktopStatus status) noexcept {
    return k_status_names[static_cast<std::size_t>(status)].display;
}

std::string to_json(const DesktopSnapshot& s) {
    core::json::Writer w;
    w.begin_object();
    w.key("server_time");
    optional_time(w, s.server_time);
    w.key("app_version").string(s.app_version);
    w.key("status").string(wire_name(s.status));
    w.key("status_label").string(s.status_label);
    w.key("status_detail").string(s.status_detail);
    w.key("healthy").boolean(s.healthy);
    w.key("automatic").boolean(s.automatic);
    w.key("start_at_login").boolean(s.start_at_login);
    w.key("relaunch_notice_acked").boolean(s.relaunch_notice_acked);
    w.key("pairing");
    if (s.pairing) {
        w.begin_object();
        w.key("pairing_id").string(s.pairing->pairing_id.to_string());
        w.key("user_code").string(s.pairing->user_code);
        w.key("verification_url").string(s.pairing->verification_url);
        w.key("expires_at").string(core::format_rfc3339(s.pairing->expires_at));
        w.end_object();
    } else {
        w.null();
    }
    // The compatibility report has its own serialiser, and raw inserts that output as an
    // already-formed JSON value.
    w.key("compatibility").raw(to_json(s.compatibility));
    w.key("account");
    if (s.account) {
        w.begin_object();
        w.key("email").string(s.account->email);
        w.key("lease_expires_at");
        optional_time(w, s.account->lease_expires_at);
        w.end_object();
    } else {
        w.null();
    }
    w.key("policy_notice");
    w.string_or_null(s.policy_notice);
    w.key("error_code");
    w.string_or_null(s.error_code);
    w.end_object();
    return w.take_string();
}

}  // namespace korvelant::runtime
