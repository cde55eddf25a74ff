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

}  // namespace korvelant::runtime
