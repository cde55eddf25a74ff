#pragma once

// What the panel renders: one plain value built from the controller state, its JSON form, and
// field-by-field equality (which decides whether a publication is sent).

#include <optional>
#include <string>

#include "korvelant/core/time.hpp"
#include "korvelant/core/uuid.hpp"
#include "korvelant/runtime/controller/desktop_status.hpp"
#include "korvelant/runtime/platform/desktop_platform.hpp"
#include "korvelant/runtime/session/records.hpp"

namespace korvelant::runtime {

// The public part of a pending pairing; the poll token never appears here.
struct PairingSnapshot {
    core::Uuid pairing_id;
    std::string user_code;
    std::string verification_url;
    core::UtcTime expires_at = unset_time();
    bool operator==(const PairingSnapshot&) const = default;
};

struct AccountSnapshot {
    std::string email;  // "Conta vinculada" when none is stored
    std::optional<core::UtcTime> lease_expires_at;
    bool operator==(const AccountSnapshot&) const = default;
};

inline constexpr std::string_view k_linked_account_email = "Conta vinculada";

struct DesktopSnapshot {
    std::optional<core::UtcTime> server_time;
    std::string app_version;
    DesktopStatus status = DesktopStatus::not_activated;
    std::string status_label;
    std::string status_detail;
    bool healthy = false;
    bool automatic = true;
    bool start_at_login = false;
    bool relaunch_notice_acked = false;
    std::optional<PairingSnapshot> pairing;
    CompatibilityReport compatibility;
    std::optional<AccountSnapshot> account;  // present exactly when a device token is held
    std::optional<std::string> policy_notice;
    std::optional<std::string> error_code;

    bool operator==(const DesktopSnapshot&) const = default;
};

// Compact JSON, keys in field order, every absent value written as null.
std::string to_json(const DesktopSnapshot& snapshot);

}  // namespace korvelant::runtime
