#pragma once

// The service's records: the request bodies the desktop program sends and the answers it reads.
// Every answer is untrusted: readers take one JSON value, skip keys they do not know, refuse a key
// given twice, and name the record and the line and column in their error text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelant/core/json.hpp"
#include "korvelant/core/secret.hpp"
#include "korvelant/core/time.hpp"
#include "korvelant/core/uuid.hpp"

namespace korvelant::runtime {

// What a time field holds before a reader fills it.
inline core::UtcTime unset_time() { return *core::UtcTime::from_parts(0, 0); }

// --- pairing ---------------------------------------------------------------------------------------

struct PairingStartRequest {
    std::optional<std::string> device_fingerprint;  // written as null when none
    std::string device_name;
    std::string platform = "linux";
    std::string arch;
    std::string app_version;
};

struct PairingStartResponse {
    core::Uuid pairing_id;
    std::string user_code;
    std::string verification_url;
    core::SecretString poll_token;
    core::UtcTime expires_at = unset_time();
    std::uint64_t poll_interval_secs = 0;  // read, not used further
};

struct PairingPollRequest {
    core::Uuid pairing_id;
    core::SecretString poll_token;
};

enum class PairingStatus : std::uint8_t { pending, approved, consumed, expired };
std::string_view wire_name(PairingStatus status) noexcept;

// --- leases and accounts ---------------------------------------------------------------------------

struct AccountSummary {
    core::Uuid id;
    std::string email;
    core::UtcTime created_at = unset_time();
};

// The lease as the service signed it; carried only, never decoded, checked, stored or sent.
struct SignedDeviceLease {
    core::SecretString payload_b64;
    core::SecretString signature_b64;
};

struct DeviceLeaseClaims {
    core::Uuid lease_id;
    core::Uuid account_id;
    core::Uuid device_id;
    std::string relay_host;
    std::uint16_t relay_port = 0;
    std::vector<std::string> allowed_hosts;
    std::string key_id;
    core::UtcTime issued_at = unset_time();
    core::UtcTime expires_at = unset_time();
};

struct PairingPollResponse {
    PairingStatus status = PairingStatus::pending;
    std::optional<core::Uuid> device_id;
    std::optional<core::SecretString> device_token;
    std::optional<std::string> relay_host;
    std::optional<std::uint16_t> relay_port;
    std::optional<AccountSummary> account;
    std::optional<core::SecretString> lease_token;
    std::optional<SignedDeviceLease> lease;
    std::optional<core::UtcTime> lease_expires_at;
};

struct LeaseRefreshRequest {
    std::string app_version;
};

struct LeaseRefreshResponse {
    core::Uuid device_id;
    SignedDeviceLease lease;
    core::SecretString lease_token;
    DeviceLeaseClaims claims;
    std::optional<AccountSummary> account;
};

// --- client policy ---------------------------------------------------------------------------------

struct DownloadUrls {
    std::optional<std::string> linux_deb;
    std::optional<std::string> linux_appimage;
    std::optional<std::string> macos_arm64;
    std::optional<std::string> macos_x64;
    std::optional<std::string> windows_x64;
    std::optional<std::string> checksums;
    bool operator==(const DownloadUrls&) const = default;
};

struct ClientPolicy {
    std::string min_supported_version;
    std::string latest_version;
    bool auto_relaunch_enabled = false;
    bool maintenance_mode = false;
    std::optional<std::string> maintenance_message;
    std::vector<std::string> allowed_hosts;
    std::uint64_t lease_refresh_interval_secs = 0;
    DownloadUrls downloads;
    bool operator==(const ClientPolicy&) const = default;
};

// --- request bodies (compact JSON, keys in field order) -------------------------------------------

std::string write_request(const PairingStartRequest& request);
core::SecretString write_request(const PairingPollRequest& request);  // carries the poll token
std::string write_request(const LeaseRefreshRequest& request);

// --- answers ---------------------------------------------------------------------------------------

// One reader per answer record, chosen by type. The error is the JSON reader's text, ending with
// " at line L column C"; the API session turns it into its invalid-response error.
template <class Record>
std::expected<Record, std::string> read_response(std::string_view body);

template <>
std::expected<PairingStartResponse, std::string> read_response<PairingStartResponse>(std::string_view body);
template <>
std::expected<PairingPollResponse, std::string> read_response<PairingPollResponse>(std::string_view body);
template <>
std::expected<LeaseRefreshResponse, std::string> read_response<LeaseRefreshResponse>(std::string_view body);
template <>
std::expected<ClientPolicy, std::string> read_response<ClientPolicy>(std::string_view body);

// The same records as JSON, for tools that show what the service answered. Tokens are written as
// they are: callers decide whether a record may be shown at all.
core::SecretString to_json(const PairingStartResponse& record, bool pretty = false);
core::SecretString to_json(const PairingPollResponse& record, bool pretty = false);
core::SecretString to_json(const LeaseRefreshResponse& record, bool pretty = false);
core::SecretString to_json(const ClientPolicy& record, bool pretty = false);

}  // namespace korvelant::runtime
