/*
 * Sorts one line of engine output into a startup failure class, or drops it. classify_engine_line
 * lowercases the line and keeps it only if it reads like an error. It then picks the class from an
 * ordered table with fallbacks and attaches any native code found plus a sanitized copy of the
 * original line. classify_engine_error offers that result to a diagnostic slot.
 */
#include <array>
#include <initializer_list>

#include "korvelant/core/text.hpp"
#include "korvelant/helper/engine_diagnostics/diagnostics.hpp"

namespace korvelant::helper {

using protocol::StartupFailure;

namespace {

bool contains(std::string_view text, std::string_view part) noexcept { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) noexcept {
    for (const auto part : parts) {
        if (contains(text, part)) return true;
    }
    return false;
}

// A row of the classification table: the first row whose texts the line holds gives the class.
struct Row {
    StartupFailure failure;
    std::initializer_list<std::string_view> texts;
    // Set only on the bind_listener row, so that row matches only lines that also show a listen or
    // bind failure.
    bool needs_listener = false;
};

// Order decides ties: a line naming both "endpoint/wireguard" and "configure tun interface" is
// classed wireguard, because the second configure_interface row comes last.
const std::array<Row, 11> k_rows{{
    {StartupFailure::driver_load,
     {"error loading dll", "unable to load library", "error loading module", "failed to load driver",
      "failed to install driver"}},
    {StartupFailure::create_adapter, {"create adapter", "failed to setup adapter"}},
    {StartupFailure::start_session, {"start session", "startsession"}},
    {StartupFailure::configure_address, {"set ipv4 address", "set ipv6 address"}},
    {StartupFailure::configure_dns, {"set ipv4 dns", "set ipv6 dns"}},
    {StartupFailure::configure_options, {"set ipv4 options", "set ipv6 options"}},
    {StartupFailure::configure_routes, {"add route", "create route", "set route", "createipforwardentry2"}},
    {StartupFailure::bind_listener, {"start inbound/socks["}, true},
    {StartupFailure::configure_interface, {"inbound/tun[", "starting tun interface", "starting tun stack"}},
    {StartupFailure::wireguard, {"endpoint/wireguard", "start wireguard", "initialize wireguard", "wireguard device"}},
    {StartupFailure::configure_interface, {"configure tun interface"}},
}};

std::optional<StartupFailure> classify_lowered(std::string_view lowered, bool fatal, bool listener) {
    for (const auto& row : k_rows) {
        if (row.needs_listener && !listener) continue;
        if (contains_any(lowered, row.texts)) return row.failure;
    }
    // When no row matched, a listen or bind line still counts as bind_listener and a fatal one as
    // unknown_startup; any other error line is dropped.
    if (listener) return StartupFailure::bind_listener;
    if (fatal) return StartupFailure::unknown_startup;
    return std::nullopt;
}

}  // namespace

std::optional<DiagnosticCandidate> classify_engine_line(std::string_view line,
                                                        std::span<const core::SecretString> redaction_values) {
    if (line.size() < 5) return std::nullopt;
    core::SecretString lowered;
    lowered.reserve(line.size());
    for (const char c : line) lowered.push_back(core::ascii_lower(c));
    const std::string_view text = lowered.view();

    const bool fatal = contains_any(text, {"fatal", "start service"});
    const bool listener = contains_any(text, {"listen tcp", "listen udp", "bind:"});
    if (!fatal && !contains_any(text, {"failed", "error:", "error [", "error[", "error loading", "unable to", "cannot ",
                                       "permission denied", "access is denied", "bind:"})) {
        return std::nullopt;
    }
    const auto failure = classify_lowered(text, fatal, listener);
    if (!failure) return std::nullopt;

    DiagnosticCandidate candidate;
    candidate.failure = *failure;
    candidate.fatal = fatal;
    // The code is searched in the lowered text, while the message keeps the original casing and is
    // sanitized against the redaction values.
    candidate.native_code = find_native_code(text, listener);
    candidate.startup_message = sanitize_engine_message(line, redaction_values);
    return candidate;
}

void classify_engine_error(std::string_view line, EngineDiagnosticSlot& slot,
                           std::span<const core::SecretString> redaction_values) {
    auto candidate = classify_engine_line(line, redaction_values);
    if (candidate) slot.offer(std::move(*candidate));
}

}  // namespace korvelant::helper
