/*
 * Produces a diagnostics report for the controller. It asks the tunnel whether a lease is active
 * and copies status, compatibility and settings from one read of the state. It then builds a
 * ten-line summary and passes it through redaction with the device, lease and pairing poll tokens
 * before storing it. `to_json` writes the report's fields as one JSON object.
 */
#include "korvelant/runtime/controller/diagnostics.hpp"

#include "korvelant/core/json.hpp"
#include "korvelant/core/redaction.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/controller/session_slot.hpp"

namespace korvelant::runtime {

namespace {

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// The ten lines of the summary before redaction, without a final line feed.
std::string summary_lines(const DiagnosticsReport& report, const ControllerState& state) {
    std::string text;
    // A line feed goes before every line but the first, so the text has no leading or trailing
    // newline.
    const auto line = [&text](std::string_view first, std::string_view second) {
        if (!text.empty()) text.push_back('\n');
        text.append(first).append(second);
    };
    // The first line reads `korvelant v<version> (<platform>/<arch>)`, using the platform's wire
    // name.
    line("korvelant v", report.app_version + " (" + std::string{wire_name(report.platform)} + "/" + report.arch + ")");
    line("status: ", display_name(report.status));
    line("install_type: ", wire_name(report.install_type));
    line("discord_detected: ", bool_text(report.discord_detected));
    line("proxy_bound: ", bool_text(report.proxy_bound));
    line("lease_active: ", bool_text(report.lease_active));
    line("automatic: ", bool_text(report.automatic));
    line("error_code: ", report.error_code.value_or("none"));
    // Unlike the lines above, these two come straight from state, not from the report.
    line("compatibility: ", state.compatibility.summary);
    line("detail: ", state.status_detail);
    return text;
}

// A stored secret is exposed as a view only when present, so an absent token adds nothing to the
// redaction set.
std::optional<std::string_view> secret_view(const std::optional<core::SecretString>& secret) {
    if (!secret) return std::nullopt;
    return secret->view();
}

}  // namespace

std::string to_json(const DiagnosticsReport& report) {
    core::json::Writer w;
    w.begin_object();
    w.key("generated_at").string(core::format_rfc3339(report.generated_at));
    w.key("app_version").string(report.app_version);
    w.key("platform").string(wire_name(report.platform));
    w.key("arch").string(report.arch);
    w.key("status").string(wire_name(report.status));
    w.key("install_type").string(wire_name(report.install_type));
    w.key("discord_detected").boolean(report.discord_detected);
    w.key("proxy_bound").boolean(report.proxy_bound);
    w.key("lease_active").boolean(report.lease_active);
    w.key("automatic").boolean(report.automatic);
    w.key("error_code").string_or_null(report.error_code);
    w.key("summary_text").string(report.summary_text);
    w.end_object();
    return w.take_string();
}

boost::asio::awaitable<DiagnosticsReport> get_diagnostics(DesktopController& controller) {
    DiagnosticsReport report;
    // The state is read only after this await completes, so lease_active can be from a slightly
    // earlier moment than the other fields.
    report.lease_active = co_await query_tunnel_status(controller);

    const auto state = controller.read_state();
    // The wall clock from the options is used, not the monotonic one, since the time is written
    // out as RFC 3339.
    report.generated_at = controller.options().wall_clock();
    report.app_version = controller.config.app_version;
    report.platform = state->compatibility.platform;
    report.arch = state->compatibility.arch;
    report.status = state->status;
    report.install_type = state->compatibility.install_type;
    report.discord_detected = state->compatibility.discord_detected;
    report.automatic = state->stored.automatic;
    report.error_code = state->error_code;
    core::RedactionSecrets secrets{secret_view(state->secrets.device_token), secret_view(state->secrets.lease_token),
                                   std::nullopt};
    if (state->pairing) secrets.poll_token = state->pairing->poll_token.view();
    // The summary reads the report fields filled above, so it must come after them.
    report.summary_text = core::redact_summary(summary_lines(report, *state), secrets);
    co_return report;
}

}  // namespace korvelant::runtime
