/*
 * Converts the session's wire records to and from JSON. Each reader lists its struct's keys in a
 * FieldSet, and fields.read walks the object, calling back with each known key's index. put stores
 * each value, and afterwards the reader checks which keys had to be present; unknown keys are
 * skipped. read_body parses the text and runs a reader, turning either failure into a message
 * described against the body; the read_response specialisations choose the reader per type. The
 * writers emit keys in a fixed order with json::Writer, writing null for absent optionals; those
 * whose records hold tokens return a SecretString.
 */
#include "korvelant/runtime/session/records.hpp"

#include <array>
#include <utility>

namespace korvelant::runtime {

namespace json = core::json;

namespace {

using json::put;
using json::Read;
using json::Step;

// Reads an array of strings; the first non-string item fails the whole read, and an empty array
// gives an empty vector.
Read<std::vector<std::string>> texts(json::Value& v) {
    if (v.type != json::Type::array) return std::unexpected(json::invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.items.size());
    for (auto& item : v.items) {
        auto s = json::read_string(item);
        // The element's own error is passed on, so the message names the bad item rather than the
        // array.
        if (!s) return std::unexpected(std::move(s.error()));
        out.push_back(std::move(*s));
    }
    return out;
}

Read<AccountSummary> read_account(json::Value& v) {
    // The key order here fixes the index passed to the callback, so the switch cases must follow
    // it.
    json::FieldSet fields{"struct AccountSummary", {"id", "email", "created_at"}, json::UnknownKeys::skip};
    AccountSummary out;
    auto walked = fields.read(v, [&](std::size_t i, json::Value& x) -> Step {
        switch (i) {
            case 0: return put(out.id, json::read_uuid(x));
            case 1: return put(out.email, json::read_string(x));
            // Index 2, created_at, is the last key and takes the default branch.
            default: return put(out.created_at, json::get_rfc3339(x));
        }
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    // All three keys are required; a missing one fails the read even though every present value
    // was valid.
    if (auto done = fields.require_all(); !done) return std::unexpected(done.error());
    return out;
}

Read<SignedDeviceLease> read_lease(json::Value& v) {
    json::FieldSet fields{"struct SignedDeviceLease", {"payload_b64", "signature_b64"}, json::UnknownKeys::skip};
    SignedDeviceLease out;
    auto walked = fields.read(v, [&](std::size_t i, json::Value& x) -> Step {
        // Index 0 fills the payload and index 1 the signature; both are read with read_secret.
        return put(i == 0 ? out.payload_b64 : out.signature_b64, json::read_secret(x));
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (auto done = fields.require_all(); !done) return std::unexpected(done.error());
    return out;
}

Read<DeviceLeaseClaims> read_claims(json::Value& v) {
    // Nine keys, all required below; indexes 0 to 7 have their own cases and 8, expires_at, takes
    // the default branch.
    json::FieldSet fields{"struct DeviceLeaseClaims",
                          {"lease_id", "account_id", "device_id", "relay_host", "relay_port", "allowed_hosts",
                           "key_id", "issued_at", "expires_at"},
                          json::UnknownKeys::skip};
    DeviceLeaseClaims out;
    auto walked = fields.read(v, [&](std::size_t i, json::Value& x) -> Step {
        switch (i) {
            case 0: return put(out.lease_id, json::read_uuid(x));
            case 1: return put(out.account_id, json::read_uuid(x));
            case 2: return put(out.device_id, json::read_uuid(x));
            case 3: return put(out.relay_host, json::read_string(x));
            // The port is read as a 16-bit unsigned value.
            case 4: return put(out.relay_port, json::read_uint<std::uint16_t>(x));
            case 5: return put(out.allowed_hosts, texts(x));
            case 6: return put(out.key_id, json::read_string(x));
            case 7: return put(out.issued_at, json::get_rfc3339(x));
            default: return put(out.expires_at, json::get_rfc3339(x));
        }
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (auto done = fields.require_all(); !done) return std::unexpected(done.error());
    return out;
}

Read<PairingStartResponse> read_pairing_start(json::Value& v) {
    // Six keys, all required; the poll token is read with read_secret, since to_json later writes
    // it back into a SecretString.
    json::FieldSet fields{"struct PairingStartResponse",
                          {"pairing_id", "user_code", "verification_url", "poll_token", "expires_at",
                           "poll_interval_secs"},
                          json::UnknownKeys::skip};
    PairingStartResponse out;
    auto walked = fields.read(v, [&](std::size_t i, json::Value& x) -> Step {
        switch (i) {
            case 0: return put(out.pairing_id, json::read_uuid(x));
            case 1: return put(out.user_code, json::read_string(x));
            case 2: return put(out.verification_url, json::read_string(x));
            case 3: return put(out.poll_token, json::read_secret(x));
            case 4: return put(out.expires_at, json::get_rfc3339(x));
            default: return put(out.poll_interval_secs, json::read_uint<std::uint64_t>(x));
        }
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (auto done = fields.require_all(); !done) return std::unexpected(done.error());
    return out;
}

// wire_name turns an enum value into text by indexing this array, so its order must match
// PairingStatus's enumerators.
constexpr std::array<std::string_view, 4> k_pairing_status_names{"pending", "approved", "consumed", "expired"};

Read<PairingStatus> read_pairing_status(const json::Value& v) {
    return json::read_enum<PairingStatus>(v, k_pairing_status_names, "enum PairingStatus");
}

Read<PairingPollResponse> read_pairing_poll(json::Value& v) {
    json::FieldSet fields{"struct PairingPollResponse",
                          {"status", "device_id", "device_token", "relay_host", "relay_port", "account",
                           "lease_token", "lease", "lease_expires_at"},
                          json::UnknownKeys::skip};
    PairingPollResponse out;
    auto walked = fields.read(v, [&](std::size_t i, json::Value& x) -> Step {
        switch (i) {
            case 0: return put(out.status, read_pairing_status(x));
            // Every field after status is wrapped in json::optional, so its value may be null.
            case 1: return put(out.device_id, json::optional(x, json::read_uuid));
            case 2: return put(out.device_token, json::optional(x, json::read_secret));
            case 3: return put(out.relay_host, json::optional(x, json::read_string));
            case 4: return put(out.relay_port, json::optional(x, json::read_uint<std::uint16_t>));
            case 5: return put(out.account, json::optional(x, read_account));
            case 6: return put(out.lease_token, json::optional(x, json::read_secret));
            case 7: return put(out.lease, json::optional(x, read_lease));
            default: return put(out.lease_expires_at, json::optional(x, json::get_rfc3339));
        }
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    // Only status, index 0, is required; the other eight keys may be missing.
    if (auto done = fields.require(0); !done) return std::unexpected(done.error());
    return out;
}

Read<LeaseRefreshResponse> read_lease_refresh(json::Value& v) {
    json::FieldSet fields{"struct LeaseRefreshResponse", {"device_id", "lease", "lease_token", "claims", "account"},
                          json::UnknownKeys::skip};
    LeaseRefreshResponse out;
    auto walked = fields.read(v, [&](std::size_t i, json::Value& x) -> Step {
        switch (i) {
            case 0: return put(out.device_id, json::read_uuid(x));
            case 1: return put(out.lease, read_lease(x));
            case 2: return put(out.lease_token, json::read_secret(x));
            case 3: return put(out.claims, read_claims(x));
            // The account, index 4, is the only optional field of a lease refresh.
            default: return put(out.account, json::optional(x, read_account));
        }
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    // device_id, lease, lease_token and claims must be present; a missing account leaves
    // out.account empty.
    if (auto done = fields.require({0, 1, 2, 3}); !done) return std::unexpected(done.error());
    return out;
}

Read<DownloadUrls> read_downloads(json::Value& v) {
    json::FieldSet fields{"struct DownloadUrls",
                          {"linux_deb", "linux_appimage", "macos_arm64", "macos_x64", "windows_x64", "checksums"},
                          json::UnknownKeys::skip};
    DownloadUrls out;
    // The slots follow the key list, so index i writes straight into its field without a switch.
    std::optional<std::string>* slots[] = {&out.linux_deb,  &out.linux_appimage, &out.macos_arm64,
                                           &out.macos_x64,  &out.windows_x64,    &out.checksums};
    auto walked = fields.read(v, [&](std::size_t i, json::Value& x) -> Step {
        return put(*slots[i], json::optional(x, json::read_string));
    });
    // No require call: every link may be missing, and an empty object reads as all links absent.
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
}

Read<ClientPolicy> read_policy(json::Value& v) {
    json::FieldSet fields{"struct ClientPolicy",
                          {"min_supported_version", "latest_version", "auto_relaunch_enabled", "maintenance_mode",
                           "maintenance_message", "allowed_hosts", "lease_refresh_interval_secs", "downloads"},
                          json::UnknownKeys::skip};
    ClientPolicy out;
    auto walked = fields.read(v, [&](std::size_t i, json::Value& x) -> Step {
        switch (i) {
            case 0: return put(out.min_supported_version, json::read_string(x));
            case 1: return put(out.latest_version, json::read_string(x));
            case 2: return put(out.auto_relaunch_enabled, json::get_bool(x));
            case 3: return put(out.maintenance_mode, json::get_bool(x));
            case 4: return put(out.maintenance_message, json::optional(x, json::read_string));
            case 5: return put(out.allowed_hosts, texts(x));
            case 6: return put(out.lease_refresh_interval_secs, json::read_uint<std::uint64_t>(x));
            // downloads, index 7, takes the default branch and is itself an object of optional
            // links.
            default: return put(out.downloads, read_downloads(x));
        }
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    // Every key except maintenance_message, index 4, must be present.
    if (auto done = fields.require({0, 1, 2, 3, 5, 6, 7}); !done) return std::unexpected(done.error());
    return out;
}

template <class Record, class F>
std::expected<Record, std::string> read_body(std::string_view body, F&& read) {
    // Errors from parsing and from reading are both turned into text by json::describe, given the
    // body they came from.
    auto tree = json::parse(body);
    if (!tree) return std::unexpected(json::describe(tree.error(), body));
    auto record = read(*tree);
    if (!record) return std::unexpected(json::describe(record.error(), body));
    // The record is moved out of the expected rather than copied.
    return std::move(*record);
}

// --- writing ---------------------------------------------------------------------------------------

void write_account(json::Writer& w, const AccountSummary& a) {
    w.begin_object();
    // Key names match read_account, so this output can be read back by it.
    w.key("id").string(a.id.to_string());
    w.key("email").string(a.email);
    w.key("created_at").string(core::format_rfc3339(a.created_at));
    w.end_object();
}

void write_optional_account(json::Writer& w, const std::optional<AccountSummary>& a) {
    if (a) {
        write_account(w, *a);
    } else {
        // An absent account is written as null, matching the json::optional wrapper used when
        // reading it.
        w.null();
    }
}

void write_lease(json::Writer& w, const SignedDeviceLease& l) {
    w.begin_object();
    w.key("payload_b64").string(l.payload_b64.view());
    w.key("signature_b64").string(l.signature_b64.view());
    w.end_object();
}

void write_texts(json::Writer& w, const std::vector<std::string>& items) {
    w.begin_array();
    // An empty list is written as an empty array.
    for (const auto& item : items) w.string(item);
    w.end_array();
}

}  // namespace

std::string_view wire_name(PairingStatus status) noexcept {
    // There is no range check: status must be one of the four enumerators, or the index runs past
    // the array.
    return k_pairing_status_names[static_cast<std::size_t>(status)];
}

std::string write_request(const PairingStartRequest& request) {
    json::Writer w;
    w.begin_object();
    w.key("device_fingerprint");
    // A missing fingerprint is written as null rather than left out.
    w.string_or_null(request.device_fingerprint);
    w.key("device_name").string(request.device_name);
    w.key("platform").string(request.platform);
    w.key("arch").string(request.arch);
    w.key("app_version").string(request.app_version);
    w.end_object();
    // Plain text is enough here; no field of the start request is a secret.
    return w.take_string();
}

core::SecretString write_request(const PairingPollRequest& request) {
    json::Writer w;
    w.begin_object();
    w.key("pairing_id").string(request.pairing_id.to_string());
    w.key("poll_token").string(request.poll_token.view());
    w.end_object();
    // take() keeps the output as a SecretString because the body carries the poll token.
    return w.take();
}

std::string write_request(const LeaseRefreshRequest& request) {
    json::Writer w;
    w.begin_object();
    w.key("app_version").string(request.app_version);
    w.end_object();
    return w.take_string();
}

template <>
std::expected<PairingStartResponse, std::string> read_response<PairingStartResponse>(std::string_view body) {
    return read_body<PairingStartResponse>(body, read_pairing_start);
}
template <>
std::expected<PairingPollResponse, std::string> read_response<PairingPollResponse>(std::string_view body) {
    return read_body<PairingPollResponse>(body, read_pairing_poll);
}
template <>
std::expected<LeaseRefreshResponse, std::string> read_response<LeaseRefreshResponse>(std::string_view body) {
    return read_body<LeaseRefreshResponse>(body, read_lease_refresh);
}
template <>
std::expected<ClientPolicy, std::string> read_response<ClientPolicy>(std::string_view body) {
    return read_body<ClientPolicy>(body, read_policy);
}

// Keys and order mirror read_pairing_start; the whole text is secret because it holds the poll
// token.
core::SecretString to_json(const PairingStartResponse& r, bool pretty) {
    json::Writer w{pretty};
    w.begin_object();
    w.key("pairing_id").string(r.pairing_id.to_string());
    w.key("user_code").string(r.user_code);
    w.key("verification_url").string(r.verification_url);
    w.key("poll_token").string(r.poll_token.view());
    w.key("expires_at").string(core::format_rfc3339(r.expires_at));
    w.key("poll_interval_secs").number(r.poll_interval_secs);
    w.end_object();
    return w.take();
}

core::SecretString to_json(const PairingPollResponse& r, bool pretty) {
    json::Writer w{pretty};
    w.begin_object();
    w.key("status").string(wire_name(r.status));
    w.key("device_id");
    // The id is turned into text only when present, so string_or_null writes either it or null.
    w.string_or_null(r.device_id ? std::optional{r.device_id->to_string()} : std::nullopt);
    w.key("device_token");
    if (r.device_token) {
        w.string(r.device_token->view());
    } else {
        w.null();
    }
    w.key("relay_host");
    w.string_or_null(r.relay_host);
    w.key("relay_port");
    if (r.relay_port) {
        // The port goes out as a number, the same form read_uint reads.
        w.number(*r.relay_port);
    } else {
        w.null();
    }
    w.key("account");
    write_optional_account(w, r.account);
    w.key("lease_token");
    if (r.lease_token) {
        w.string(r.lease_token->view());
    } else {
        w.null();
    }
    w.key("lease");
    if (r.lease) {
        write_lease(w, *r.lease);
    } else {
        w.null();
    }
    w.key("lease_expires_at");
    // The timestamp is formatted only when present; otherwise null is written.
    w.string_or_null(r.lease_expires_at ? std::optional{core::format_rfc3339(*r.lease_expires_at)} : std::nullopt);
    w.end_object();
    return w.take();
}

core::SecretString to_json(const LeaseRefreshResponse& r, bool pretty) {
    json::Writer w{pretty};
    w.begin_object();
    w.key("device_id").string(r.device_id.to_string());
    w.key("lease");
    write_lease(w, r.lease);
    w.key("lease_token").string(r.lease_token.view());
    // The claims are written inline as an object with the nine keys read_claims requires.
    w.key("claims").begin_object();
    w.key("lease_id").string(r.claims.lease_id.to_string());
    w.key("account_id").string(r.claims.account_id.to_string());
    w.key("device_id").string(r.claims.device_id.to_string());
    w.key("relay_host").string(r.claims.relay_host);
    w.key("relay_port").number(r.claims.relay_port);
    w.key("allowed_hosts");
    write_texts(w, r.claims.allowed_hosts);
    w.key("key_id").string(r.claims.key_id);
    w.key("issued_at").string(core::format_rfc3339(r.claims.issued_at));
    w.key("expires_at").string(core::format_rfc3339(r.claims.expires_at));
    w.end_object();
    w.key("account");
    write_optional_account(w, r.account);
    // This closes the outer object; the claims object was closed after expires_at.
    w.end_object();
    return w.take();
}

core::SecretString to_json(const ClientPolicy& r, bool pretty) {
    json::Writer w{pretty};
    w.begin_object();
    w.key("min_supported_version").string(r.min_supported_version);
    w.key("latest_version").string(r.latest_version);
    w.key("auto_relaunch_enabled").boolean(r.auto_relaunch_enabled);
    w.key("maintenance_mode").boolean(r.maintenance_mode);
    w.key("maintenance_message");
    w.string_or_null(r.maintenance_message);
    w.key("allowed_hosts");
    write_texts(w, r.allowed_hosts);
    w.key("lease_refresh_interval_secs").number(r.lease_refresh_interval_secs);
    w.key("downloads").begin_object();
    // Each key is paired with its field in read_downloads's order, so all six links are written,
    // null when absent.
    const std::pair<std::string_view, const std::optional<std::string>*> links[] = {
        {"linux_deb", &r.downloads.linux_deb},     {"linux_appimage", &r.downloads.linux_appimage},
        {"macos_arm64", &r.downloads.macos_arm64}, {"macos_x64", &r.downloads.macos_x64},
        {"windows_x64", &r.downloads.windows_x64}, {"checksums", &r.downloads.checksums},
    };
    for (const auto& [name, value] : links) {
        w.key(name);
        w.string_or_null(*value);
    }
    w.end_object();
    // The first end_object closes downloads, the second the policy object.
    w.end_object();
    return w.take();
}

}  // namespace korvelant::runtime
