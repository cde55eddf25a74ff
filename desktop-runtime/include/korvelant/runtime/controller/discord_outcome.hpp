#pragma once

// What every Discord step of the controller reports (setup, restart upkeep, exit paths), the fixed
// texts and codes of each result, and the one way a result reaches the controller state.

#include <optional>
#include <string_view>

#include "korvelant/runtime/controller/controller_state.hpp"
#include "korvelant/runtime/controller/desktop_status.hpp"

namespace korvelant::runtime {

class DesktopController;

// A Discord step's result: the status, title, sentence and code the state takes, whether Discord
// runs under the tunnel, and whether the step failed. Every text is one of the constants below.
struct DiscordSetupOutcome {
    DesktopStatus status = DesktopStatus::error;
    std::string_view status_label;
    std::string_view status_detail;
    std::optional<std::string_view> error_code;
    bool uses_route = false;
    bool failed = false;

    constexpr bool operator==(const DiscordSetupOutcome&) const = default;
};

namespace discord_outcomes {

inline constexpr std::string_view k_finishing_restart_detail = "Concluindo a reinicialização do Discord.";
inline constexpr std::string_view k_checking_start_label = "Verificando inicialização do Discord";
inline constexpr std::string_view k_paused_label = "Configuração automática pausada";

// The restart the program began is pending and its state cannot be read.
inline constexpr DiscordSetupOutcome k_recovery_pending{
    DesktopStatus::error, "Reinicialização pendente", "Aguardando a conclusão segura da reinicialização do Discord.",
    "discord_recovery_pending", false, true};
// Discord is still closing after the program's stop.
inline constexpr DiscordSetupOutcome k_closing{
    DesktopStatus::configuring, "Finalizando reinicialização do Discord",
    "Aguardando o encerramento do Discord para reabri-lo com segurança.", std::nullopt, false, false};
// The program reopened Discord after its stop.
inline constexpr DiscordSetupOutcome k_reopened{DesktopStatus::configuring, k_checking_start_label,
                                                k_finishing_restart_detail, std::nullopt, false, false};
// Discord's processes cannot be listed while a launch is still awaited.
inline constexpr DiscordSetupOutcome k_inspect_failed_retrying{
    DesktopStatus::configuring, k_checking_start_label,
    "Não foi possível confirmar o estado do Discord. Tentando novamente.", "discord_inspect_failed_retrying", false,
    true};
// Relaunching is not allowed, with Discord already under the tunnel.
inline constexpr DiscordSetupOutcome k_relaunch_paused_on_route{
    DesktopStatus::paused, k_paused_label,
    "O Discord já está usando o proxy seletivo, mas o gerenciamento automático está pausado.", std::nullopt, true,
    false};
// Relaunching is not allowed.
inline constexpr DiscordSetupOutcome k_relaunch_paused{DesktopStatus::paused, k_paused_label,
                                                       "Gerenciamento automático pausado.", std::nullopt, false, false};
// The operation was cancelled; the setup sets `uses_route` where Discord already runs under the tunnel.
inline constexpr DiscordSetupOutcome k_cancelled{DesktopStatus::paused, "Configuração cancelada",
                                                 "A configuração do Discord foi cancelada antes de encerrar o app.",
                                                 std::nullopt, false, false};
// Discord runs under the tunnel.
inline constexpr DiscordSetupOutcome k_configured{DesktopStatus::configured, "Discord configurado",
                                                  "Discord pronto para o túnel seletivo TCP e UDP.", std::nullopt,
                                                  true, false};
// An earlier failure paused automatic setup.
inline constexpr DiscordSetupOutcome k_auto_setup_blocked{
    DesktopStatus::error, k_paused_label,
    "Configuração automática interrompida após falha anterior. Tente novamente.", "auto_setup_blocked", false, true};
// A launch is awaited and Discord is not running yet.
inline constexpr DiscordSetupOutcome k_starting{DesktopStatus::configuring, "Iniciando Discord",
                                                "Aguardando o Discord iniciar com o proxy seletivo.", std::nullopt,
                                                false, false};
// Nothing to restart and Discord is not running.
inline constexpr DiscordSetupOutcome k_waiting{DesktopStatus::waiting_for_discord, "Aguardando o Discord",
                                               "Abra o Discord para continuar.", std::nullopt, false, false};
// Discord was launched.
inline constexpr DiscordSetupOutcome k_launched{DesktopStatus::configuring, "Configurando Discord",
                                                k_finishing_restart_detail, std::nullopt, false, false};
// Discord was launched after the operation had been cancelled.
inline constexpr DiscordSetupOutcome k_launched_after_cancel{DesktopStatus::paused,
                                                             "Discord reaberto com conexão direta",
                                                             k_finishing_restart_detail, std::nullopt, false, false};

// The failures that pause automatic setup; they reach the state only through
// `discord_failure_outcome`.
inline constexpr DiscordSetupOutcome k_reopen_failed{
    DesktopStatus::error, "Não foi possível reabrir o Discord", "Tente novamente para concluir a reinicialização.",
    "discord_recovery_launch_failed", false, true};
inline constexpr DiscordSetupOutcome k_inspect_failed{
    DesktopStatus::error, "Erro ao inspecionar Discord",
    "Não foi possível inspecionar o Discord; nova tentativa automática pausada.", "discord_inspect_failed", false,
    true};
inline constexpr DiscordSetupOutcome k_missing_proxy{
    DesktopStatus::error, "Discord iniciou sem o proxy",
    "O Discord iniciou sem o proxy esperado; nova tentativa automática pausada.", "discord_missing_proxy", false, true};
inline constexpr DiscordSetupOutcome k_start_timeout{
    DesktopStatus::error, "Tempo esgotado ao iniciar",
    "O Discord não iniciou dentro do tempo esperado; nova tentativa automática pausada.", "discord_start_timeout",
    false, true};
inline constexpr DiscordSetupOutcome k_launcher_unavailable{
    DesktopStatus::error, "Discord não encontrado",
    "Não foi possível localizar o executável do Discord; nova tentativa automática pausada.",
    "discord_launcher_unavailable", false, true};
inline constexpr DiscordSetupOutcome k_stop_failed{
    DesktopStatus::error, "Falha ao encerrar Discord",
    "Não foi possível encerrar o Discord com segurança; nova tentativa automática pausada.", "discord_stop_failed",
    false, true};
inline constexpr DiscordSetupOutcome k_launch_failed{
    DesktopStatus::error, "Falha ao iniciar Discord",
    "Não foi possível iniciar o Discord com o proxy seletivo; nova tentativa automática pausada.",
    "discord_launch_failed", false, true};

}  // namespace discord_outcomes

// A failure that pauses automatic setup: sets the record's `paused`, forgets an awaited launch, and
// answers the failure with status `error`, `failed` set and `uses_route` clear.
DiscordSetupOutcome discord_failure_outcome(DiscordSetupRecord& record, const DiscordSetupOutcome& failure);

// "Finalizando reinicialização do Discord": the stopped Discord has not exited yet.
constexpr DiscordSetupOutcome recovery_progress_message() { return discord_outcomes::k_closing; }

// Writes the outcome into the controller state, unless the update gate holds or the device is not
// activated (a sign-out or an update requirement that came during the step wins). For an
// inspection failure it then writes discord-failure.json, after the state lock is released; a
// failed write is ignored.
void apply_discord_outcome(DesktopController& controller, const DiscordSetupOutcome& outcome);

// Whether `code` is an inspection failure's code, the only kind that discord-failure.json records:
// 16 to 64 characters, `discord_inspect_` first, lower-case ASCII letters and underscores only.
bool is_discord_inspection_code(std::string_view code) noexcept;

// discord-failure.json's bytes: keys sorted, two-space indentation, no final line feed.
std::string discord_failure_report(std::string_view app_version, std::string_view error_code);

}  // namespace korvelant::runtime
