/*
 * Turns the result of a Discord setup pass into controller state. An outcome is dropped when an
 * update is required or the device is not activated or has an update available. If the outcome
 * relies on the tunnel but the last relay check failed, that relay failure is shown instead. An
 * applied outcome whose error code has the Discord inspection form also leaves a small JSON report
 * in a private file in the config directory.
 */
#include "korvelant/runtime/controller/discord_outcome.hpp"

#include <optional>
#include <string>

#include "korvelant/core/json.hpp"
#include "korvelant/core/secret.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/controller/lease_refresh.hpp"
#include "korvelant/runtime/store/private_file.hpp"

namespace korvelant::runtime {

namespace {

constexpr std::string_view k_discord_failure_file = "discord-failure.json";
constexpr std::string_view k_relay_failed_label = "Falha na conexão";
constexpr std::string_view k_relay_failed_detail = "Não foi possível estabelecer túnel com o relay.";
constexpr std::string_view k_relay_unreachable = "relay_unreachable";

// Under the state write lock. False when the outcome was dropped.
bool apply_to_state(DesktopController& controller, ControllerState& state, const DiscordSetupOutcome& outcome) {
    const bool update_required = apply_update_requirement(controller.config.app_version, state);
    if (update_required || state.status == DesktopStatus::not_activated ||
        state.status == DesktopStatus::update_available) {
        return false;
    }
    if (outcome.uses_route && state.relay_verified == false) {
        // Discord would use a tunnel whose last check failed: that failure is what the user sees.
        const std::string detail = state.relay_check_message.value_or(std::string{k_relay_failed_detail});
        state.set_status(DesktopStatus::error, k_relay_failed_label, detail);
        state.error_code = state.relay_check_code.value_or(std::string{k_relay_unreachable});
        state.healthy = false;
        return true;
    }
    state.set_status(outcome.status, outcome.status_label, outcome.status_detail);
    state.error_code = outcome.error_code ? std::optional<std::string>{*outcome.error_code} : std::nullopt;
    // Health needs both a route-using outcome and a relay verified as true; for example, a routed
    // Discord before any successful relay check stays unhealthy.
    state.healthy = outcome.uses_route && state.relay_verified == true;
    return true;
}

}  // namespace

// Setting paused makes later passes report setup as blocked until a consent reset clears it; the
// failure's label, detail and code are kept.
DiscordSetupOutcome discord_failure_outcome(DiscordSetupRecord& record, const DiscordSetupOutcome& failure) {
    record.paused = true;
    record.launched_at.reset();
    DiscordSetupOutcome outcome = failure;
    outcome.status = DesktopStatus::error;
    outcome.failed = true;
    outcome.uses_route = false;
    return outcome;
}

bool is_discord_inspection_code(std::string_view code) noexcept {
    // Accepts 16 to 64 lower-case letters and underscores starting with `discord_inspect_`, which
    // is itself 16 characters. For example, `discord_inspect_` passes and `discord_inspect_x9`
    // fails on the digit.
    if (code.size() < 16 || code.size() > 64 || !code.starts_with("discord_inspect_")) return false;
    for (const char c : code) {
        if ((c < 'a' || c > 'z') && c != '_') return false;
    }
    return true;
}

std::string discord_failure_report(std::string_view app_version, std::string_view error_code) {
    core::json::Writer w{true};
    w.begin_object();
    w.key("app_version").string(app_version);
    w.key("error_code").string(error_code);
    w.key("schema").number(std::uint64_t{1});
    w.end_object();
    return w.take_string();
}

void apply_discord_outcome(DesktopController& controller, const DiscordSetupOutcome& outcome) {
    {
        // The write lock is released when this block ends, before the file is written.
        auto state = controller.write_state();
        if (!apply_to_state(controller, *state, outcome)) return;
    }
    // Only an applied outcome with an inspection-style code writes the report; a failed write is
    // ignored.
    if (!outcome.error_code || !is_discord_inspection_code(*outcome.error_code)) return;
    const std::string report = discord_failure_report(controller.config.app_version, *outcome.error_code);
    (void)write_private_file(controller.config_dir / k_discord_failure_file, core::as_bytes(report));
}

}  // namespace korvelant::runtime
