/*
 * Supplies starting values for controller state: an unchecked, unsupported compatibility report, a
 * Discord setup record seeded with the config's stop and start waits, and a reset that clears a
 * record's pause and launch instant.
 */
#include "korvelant/runtime/controller/controller_state.hpp"

namespace korvelant::runtime {

CompatibilityReport pending_compatibility_report() {
    return CompatibilityReport{
        .checked = false,
        .supported = false,
        .platform = PlatformKind::linux,
        .arch = "x86_64",
        .discord_detected = false,
        .install_type = DiscordInstallType::unknown,
        .summary = "Verificação de compatibilidade pendente.",
        .issues = {},
    };
}

DiscordSetupRecord initial_discord_setup_record(const RuntimeConfig& config) {
    DiscordSetupRecord record;
    record.stop_timeout = config.discord_stop_wait;
    record.start_timeout = config.discord_start_wait;
    return record;
}

void reset_discord_setup_record(DiscordSetupRecord& record) {
    // Only a restart owed under a cancelled token falls back to unknown; one owed under a live
    // token survives the reset.
    if (const auto* owed = std::get_if<RestartOwed>(&record.restart_need); owed && owed->token.is_cancelled()) {
        record.restart_need = RestartUnknown{};
    }
    record.paused = false;
    record.launched_at.reset();
}

}  // namespace korvelant::runtime
