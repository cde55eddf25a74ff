#pragma once

// The failure vocabulary of the privileged session, identical in both programs: failure kinds,
// session stages, engine start-up classes, and the `TunnelError` record that every protocol and
// helper operation returns.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvelant/core/json.hpp"

namespace korvelant::protocol {

enum class TunnelFailureKind : std::uint8_t {
    permission = 0,
    protocol = 1,
    engine = 2,
    entitlement = 3,
    network = 4,
    expired = 5,
    startup_timeout = 6,
    unavailable = 7,
};

enum class TunnelStage : std::uint8_t {
    gui_privilege = 0,
    request_create = 1,
    launch_preflight = 2,
    launch_com = 3,
    elevation_cancelled = 4,
    approval_timeout = 5,
    helper_callback = 6,
    request_read = 7,
    engine_stage = 8,
    engine_read = 9,
    engine_verify = 10,
    engine_repair = 11,
    stage_root_create = 12,
    stage_root_inspect = 13,
    stage_directory_create = 14,
    stage_write = 15,
    stage_inspect = 16,
    engine_check = 17,
    engine_start = 18,
    interface_inspect = 19,
    engine_spawn = 20,
    engine_exit = 21,
};

enum class StartupFailure : std::uint8_t {
    unknown_startup = 0,
    driver_load = 1,
    create_adapter = 2,
    start_session = 3,
    configure_interface = 4,
    configure_address = 5,
    configure_dns = 6,
    configure_options = 7,
    configure_routes = 8,
    bind_listener = 9,
    wireguard = 10,
};

// Wire names in code order; the index of a name is its enumeration code.
inline constexpr std::array<std::string_view, 8> k_failure_kind_names{
    "permission", "protocol", "engine", "entitlement", "network", "expired", "startup_timeout", "unavailable"};
inline constexpr std::array<std::string_view, 8> k_failure_kind_display_names{
    "Permission", "Protocol", "Engine", "Entitlement", "Network", "Expired", "StartupTimeout", "Unavailable"};
inline constexpr std::array<std::string_view, 22> k_stage_names{
    "gui_privilege",       "request_create",     "launch_preflight",   "launch_com",
    "elevation_cancelled", "approval_timeout",   "helper_callback",    "request_read",
    "engine_stage",        "engine_read",        "engine_verify",      "engine_repair",
    "stage_root_create",   "stage_root_inspect", "stage_directory_create", "stage_write",
    "stage_inspect",       "engine_check",       "engine_start",       "interface_inspect",
    "engine_spawn",        "engine_exit"};
inline constexpr std::array<std::string_view, 11> k_startup_failure_names{
    "unknown_startup",   "driver_load",       "create_adapter", "start_session",
    "configure_interface", "configure_address", "configure_dns",  "configure_options",
    "configure_routes",  "bind_listener",     "wireguard"};

constexpr std::string_view wire_name(TunnelFailureKind k) { return k_failure_kind_names[static_cast<std::size_t>(k)]; }
constexpr std::string_view display_name(TunnelFailureKind k) {
    return k_failure_kind_display_names[static_cast<std::size_t>(k)];
}
constexpr std::string_view wire_name(TunnelStage s) { return k_stage_names[static_cast<std::size_t>(s)]; }
constexpr std::string_view wire_name(StartupFailure f) { return k_startup_failure_names[static_cast<std::size_t>(f)]; }

// A short text on the engine's start-up failure: at most 512 bytes of UTF-8 and no control
// character (U+0000-U+001F, U+007F-U+009F).
class RedactedEngineMessage {
public:
    static constexpr std::size_t k_max_bytes = 512;
    static constexpr std::string_view k_invalid = "invalid redacted engine message";

    // Fails with "invalid redacted engine message" when the text breaks the rule.
    static std::expected<RedactedEngineMessage, std::string> make(std::string_view text);
    // For the helper's own fixed texts: a text that breaks the rule is a broken invariant.
    static RedactedEngineMessage fixed(std::string_view text);

    const std::string& text() const noexcept { return text_; }
    bool operator==(const RedactedEngineMessage&) const = default;

private:
    explicit RedactedEngineMessage(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

bool is_redacted_engine_text(std::string_view text);

struct EngineDiagnostic {
    StartupFailure failure = StartupFailure::unknown_startup;
    std::optional<std::uint32_t> native_code;
    std::optional<RedactedEngineMessage> startup_message;

    bool operator==(const EngineDiagnostic&) const = default;
};

struct TunnelError {
    TunnelFailureKind kind = TunnelFailureKind::protocol;
    std::optional<TunnelStage> stage;
    std::optional<std::uint32_t> native_code;
    std::optional<std::uint32_t> exit_code;
    std::optional<EngineDiagnostic> engine_diagnostic;

    static TunnelError of(TunnelFailureKind kind) { return TunnelError{kind, std::nullopt, {}, {}, {}}; }
    static TunnelError of(TunnelFailureKind kind, TunnelStage stage) { return TunnelError{kind, stage, {}, {}, {}}; }
    // The control protocol's one failure: kind protocol, no stage, no codes.
    static TunnelError protocol() { return of(TunnelFailureKind::protocol); }

    TunnelError with_stage(TunnelStage s) const {
        TunnelError e = *this;
        e.stage = s;
        return e;
    }
    // A step gives its own stage to a failure that comes without one.
    TunnelError with_stage_if_none(TunnelStage s) const {
        TunnelError e = *this;
        if (!e.stage) e.stage = s;
        return e;
    }
    TunnelError with_native_code(std::uint32_t code) const {
        TunnelError e = *this;
        e.native_code = code;
        return e;
    }
    TunnelError with_exit_code(std::uint32_t code) const {
        TunnelError e = *this;
        e.exit_code = code;
        return e;
    }
    TunnelError with_diagnostic(EngineDiagnostic d) const {
        TunnelError e = *this;
        e.engine_diagnostic = std::move(d);
        return e;
    }

    // "tunnel operation failed (<Display>)"; stage, codes and diagnostic do not appear.
    std::string text() const;

    bool operator==(const TunnelError&) const = default;
};

// Compact JSON in field order; `stage` and `native_code` as null when absent, `exit_code` and
// `engine_diagnostic` left out when absent.
void write_json(core::json::Writer& out, const TunnelError& error);
void write_json(core::json::Writer& out, const EngineDiagnostic& diagnostic);
std::string to_json(const TunnelError& error);

// Strict readers: objects only, unknown and repeated keys refused, enumerations as a name or as a
// one-key object with null.
std::expected<TunnelError, core::json::Error> read_tunnel_error(core::json::Value& value);
std::expected<EngineDiagnostic, core::json::Error> read_engine_diagnostic(core::json::Value& value);
std::expected<TunnelFailureKind, core::json::Error> read_failure_kind(const core::json::Value& value);
std::expected<TunnelStage, core::json::Error> read_stage(const core::json::Value& value);
std::expected<StartupFailure, core::json::Error> read_startup_failure(const core::json::Value& value);
// The whole text as one TunnelError.
std::expected<TunnelError, core::json::Error> parse_tunnel_error(std::string_view text);

}  // namespace korvelant::protocol
