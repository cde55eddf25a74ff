// The Discord outcomes: their texts and codes, how one reaches the state, and discord-failure.json.

#include <sys/stat.h>

#include "controller_harness.hpp"
#include "korvelant/runtime/controller/discord_outcome.hpp"

namespace korvelant::runtime::controller_test {
namespace {

namespace o = discord_outcomes;
using enum DesktopStatus;

// Table-driven tests check each Discord outcome constant against the status, label, detail, error
// code and flags it must carry, and check that the pausing failures rebuilt through
// discord_failure_outcome also set the record's pause and drop an awaited launch. A second table
// arranges controller state and checks how apply_discord_outcome turns an outcome into the visible
// status, depending on activation, the update gate and the last relay check. The last tests pin
// which error codes produce discord-failure.json, its exact bytes and 0600 mode, and that an
// outcome dropped before activation writes no report.
struct OutcomeRow {
    // Points at the real constant, so the comparison below checks the object the controller uses
    // and not a copy written into the table.
    const DiscordSetupOutcome* outcome;
    DesktopStatus status;
    std::string_view label;
    std::string_view detail;
    // The error code the outcome should publish; nullopt where the row expects none, including
    // some configuring outcomes that still carry a code.
    std::optional<std::string_view> code;
    // uses_route and failed mirror the outcome's own fields; pauses is test-only and marks the
    // rows that are also passed through discord_failure_outcome.
    bool uses_route, failed, pauses;
};

// One row per constant in discord_outcomes; note that failed and pauses differ, e.g.
// k_auto_setup_blocked and k_inspect_failed_retrying are failed but are not rebuilt through the
// pausing builder.
const OutcomeRow k_outcome_rows[] = {
    {&o::k_recovery_pending, error, "Reinicialização pendente",
     "Aguardando a conclusão segura da reinicialização do Discord.", "discord_recovery_pending", false, true, false},
    {&o::k_closing, configuring, "Finalizando reinicialização do Discord",
     "Aguardando o encerramento do Discord para reabri-lo com segurança.", std::nullopt, false, false, false},
    {&o::k_reopened, configuring, "Verificando inicialização do Discord", "Concluindo a reinicialização do Discord.",
     std::nullopt, false, false, false},
    {&o::k_reopen_failed, error, "Não foi possível reabrir o Discord",
     "Tente novamente para concluir a reinicialização.", "discord_recovery_launch_failed", false, true, true},
    {&o::k_inspect_failed, error, "Erro ao inspecionar Discord",
     "Não foi possível inspecionar o Discord; nova tentativa automática pausada.", "discord_inspect_failed", false,
     true, true},
    {&o::k_inspect_failed_retrying, configuring, "Verificando inicialização do Discord",
     "Não foi possível confirmar o estado do Discord. Tentando novamente.", "discord_inspect_failed_retrying", false,
     true, false},
    {&o::k_relaunch_paused_on_route, paused, "Configuração automática pausada",
     "O Discord já está usando o proxy seletivo, mas o gerenciamento automático está pausado.", std::nullopt, true,
     false, false},
    {&o::k_relaunch_paused, paused, "Configuração automática pausada", "Gerenciamento automático pausado.",
     std::nullopt, false, false, false},
    {&o::k_cancelled, paused, "Configuração cancelada",
     "A configuração do Discord foi cancelada antes de encerrar o app.", std::nullopt, false, false, false},
    {&o::k_configured, configured, "Discord configurado", "Discord pronto para o túnel seletivo TCP e UDP.",
     std::nullopt, true, false, false},
    {&o::k_auto_setup_blocked, error, "Configuração automática pausada",
     "Configuração automática interrompida após falha anterior. Tente novamente.", "auto_setup_blocked", false, true,
     false},
    {&o::k_missing_proxy, error, "Discord iniciou sem o proxy",
     "O Discord iniciou sem o proxy esperado; nova tentativa automática pausada.", "discord_missing_proxy", false,
     true, true},
    {&o::k_start_timeout, error, "Tempo esgotado ao iniciar",
     "O Discord não iniciou dentro do tempo esperado; nova tentativa automática pausada.", "discord_start_timeout",
     false, true, true},
    {&o::k_starting, configuring, "Iniciando Discord", "Aguardando o Discord iniciar com o proxy seletivo.",
     std::nullopt, false, false, false},
    {&o::k_waiting, waiting_for_discord, "Aguardando o Discord", "Abra o Discord para continuar.", std::nullopt, false,
     false, false},
    {&o::k_launcher_unavailable, error, "Discord não encontrado",
     "Não foi possível localizar o executável do Discord; nova tentativa automática pausada.",
     "discord_launcher_unavailable", false, true, true},
    {&o::k_stop_failed, error, "Falha ao encerrar Discord",
     "Não foi possível encerrar o Discord com segurança; nova tentativa automática pausada.", "discord_stop_failed",
     false, true, true},
    {&o::k_launch_failed, error, "Falha ao iniciar Discord",
     "Não foi possível iniciar o Discord com o proxy seletivo; nova tentativa automática pausada.",
     "discord_launch_failed", false, true, true},
    {&o::k_launched, configuring, "Configurando Discord", "Concluindo a reinicialização do Discord.", std::nullopt,
     false, false, false},
    {&o::k_launched_after_cancel, paused, "Discord reaberto com conexão direta",
     "Concluindo a reinicialização do Discord.", std::nullopt, false, false, false},
};

TEST(DiscordOutcomes, EveryOutcomeCarriesItsExactTextsAndFlags) {
    for (const auto& row : k_outcome_rows) {
        // Traces by label, so a failing row is named in the output even where two rows share a
        // label and differ only in detail or code.
        SCOPED_TRACE(row.label);
        // Aggregate order is status, label, detail, code, uses_route, failed, matching the field
        // order of DiscordSetupOutcome.
        const DiscordSetupOutcome expected{row.status, row.label, row.detail, row.code, row.uses_route, row.failed};
        // Whole-value equality, so any changed character in a text or a flipped flag fails this
        // row.
        EXPECT_EQ(*row.outcome, expected);
        if (!row.pauses) continue;
        // The failures that pause go through the one builder, which also forgets an awaited launch.
        DiscordSetupRecord record;
        // Any set instant works; the check is only that the builder clears it.
        record.launched_at = Instant{std::chrono::seconds{5}};
        // The builder returns the outcome it was given, unchanged, while it mutates the record.
        EXPECT_EQ(discord_failure_outcome(record, *row.outcome), expected);
        EXPECT_TRUE(record.paused);
        EXPECT_FALSE(record.launched_at);
    }
    // The progress message shown during a restart is the closing outcome itself, texts and all.
    EXPECT_EQ(recovery_progress_message(), o::k_closing);
}

// --- applying an outcome ---------------------------------------------------------------------------

struct ApplyCase {
    std::string_view name;
    // Runs under the controller's write lock to shape the state before the outcome is applied.
    std::function<void(ControllerState&)> arrange;
    DiscordSetupOutcome outcome;
    DesktopStatus status;
    std::string_view label;
    // Expected error_code after applying; a kept "old_code" shows the outcome was dropped without
    // touching the status.
    std::optional<std::string_view> code;
    bool healthy;  // the state starts healthy
};

// Gives the state a device token and a connecting status with a stale error code, so each case can
// tell whether the code was replaced, kept or cleared.
void activated(ControllerState& state) {
    state.secrets.device_token = core::SecretString{"device-token"};
    state.set_status(connecting, "Conectando", "Verificando túnel.");
    state.error_code = "old_code";
}

TEST(DiscordOutcomes, ApplyingFollowsTheGateAndTheLastTunnelCheck) {
    // Builds an arrange step for an activated state whose last relay check gave v (nullopt: never
    // checked); remembered also stores the code and message that failed check left behind.
    const auto verified = [](std::optional<bool> v, bool remembered) {
        return [v, remembered](ControllerState& state) {
            activated(state);
            state.relay_verified = v;
            if (remembered) {
                state.relay_check_code = "tunnel_udp_blocked";
                state.relay_check_message = "UDP bloqueado.";
            }
        };
    };
    // Example: "route, check failed, remembered" applies k_configured, which uses the route, but
    // the failed relay check wins, giving error with the remembered tunnel_udp_blocked; the same
    // arrange with k_launched, which does not use the route, gives configuring with no code.
    const ApplyCase cases[] = {
        {"update required: dropped",
         [](ControllerState& s) {
             activated(s);
             // A policy naming 2.0.0 against the harness's 1.0.0 app version requires an update,
             // so the outcome is dropped and the status becomes update_available with
             // update_required.
             s.policy = policy_answer("2.0.0");
         },
         o::k_configured, update_available, "Atualização necessária", "update_required", false},
        {"not activated: dropped", [](ControllerState&) {}, o::k_launched, not_activated, "Não ativado", std::nullopt,
         true},
        {"update available: dropped",
         [](ControllerState& s) {
             activated(s);
             // Already showing update_available: the outcome is dropped and the stale "old_code"
             // and health survive.
             s.set_status(update_available, "Atualização disponível", "");
         },
         o::k_launched, update_available, "Atualização disponível", "old_code", true},
        {"route, never checked", verified(std::nullopt, false), o::k_configured, configured, "Discord configurado",
         std::nullopt, false},
        {"route, verified", verified(true, false), o::k_configured, configured, "Discord configurado", std::nullopt,
         true},
        {"route, check failed, nothing remembered", verified(false, false), o::k_configured, error, "Falha na conexão",
         "relay_unreachable", false},
        {"route, check failed, remembered", verified(false, true), o::k_configured, error, "Falha na conexão",
         "tunnel_udp_blocked", false},
        {"no route, check failed", verified(false, true), o::k_launched, configuring, "Configurando Discord",
         std::nullopt, false},
        {"no route, verified", verified(true, false), o::k_closing, configuring,
         "Finalizando reinicialização do Discord", std::nullopt, false},
        {"error outcome", verified(true, false), o::k_stop_failed, error, "Falha ao encerrar Discord",
         "discord_stop_failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh harness per case keeps state from leaking between rows.
        ControllerHarness h;
        {
            // The block ends the write guard before apply_discord_outcome takes the controller's
            // state itself.
            auto state = h.controller->write_state();
            // Every case starts healthy, so an expected false shows that applying the outcome
            // cleared health.
            state->healthy = true;
            c.arrange(*state);
        }
        apply_discord_outcome(*h.controller, c.outcome);
        const auto state = h.controller->read_state();
        EXPECT_EQ(state->status, c.status);
        EXPECT_EQ(state->status_label, c.label);
        // The state owns its code as std::string, so the expected view is converted before
        // comparing.
        EXPECT_EQ(state->error_code, c.code ? std::optional<std::string>{*c.code} : std::nullopt);
        EXPECT_EQ(state->healthy, c.healthy);
        // Only the relay-failure cases check the detail: the fixed relay text when nothing was
        // remembered, otherwise the remembered message.
        if (c.label == "Falha na conexão") {
            EXPECT_EQ(state->status_detail, c.code == "relay_unreachable"
                                                ? "Não foi possível estabelecer túnel com o relay."
                                                : "UDP bloqueado.");
        }
    }
}

// --- discord-failure.json --------------------------------------------------------------------------

TEST(DiscordOutcomes, OnlyInspectionFailuresAreWrittenToTheFailureReport) {
    // The prefix "discord_inspect_" is 16 characters, so code_of(16) is the bare prefix and
    // code_of(65) is the prefix plus 49 'x', one past the accepted 64.
    const auto code_of = [](std::size_t length) {
        std::string code = "discord_inspect_";
        code.resize(length, 'x');
        return code;
    };
    struct Row {
        std::string code;
        bool written;
    };
    // The prefix must match exactly (the capital F is rejected), but a matching prefix alone is
    // not enough, as "discord_inspect_failed2" shows.
    const Row rows[] = {
        {"discord_inspect_failed", true},
        {"discord_inspect_failed_retrying", true},
        {code_of(16), true},
        {code_of(64), true},
        {code_of(65), false},
        {"discord_inspect_failed2", false},
        {"discord_inspect_Failed", false},
        {"discord_stop_failed", false},
        {"relay_unreachable", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        // The predicate and the file written below must agree for every row.
        EXPECT_EQ(is_discord_inspection_code(row.code), row.written);
        ControllerHarness h;
        h.activate();
        // Only the code is swapped into k_inspect_failed, so whether a report appears depends on
        // the code alone.
        DiscordSetupOutcome outcome = o::k_inspect_failed;
        outcome.error_code = row.code;
        apply_discord_outcome(*h.controller, outcome);
        const auto report = h.dir / "discord-failure.json";
        // Fatal, so a missing report does not go on to reading the file.
        ASSERT_EQ(std::filesystem::exists(report), row.written);
        if (!row.written) continue;
        // Exact bytes: keys in alphabetical order, two-space indent, no trailing newline, schema
        // 1.
        EXPECT_EQ(korvelant::testing::read_file(report),
                  "{\n  \"app_version\": \"1.0.0\",\n  \"error_code\": \"" + row.code + "\",\n  \"schema\": 1\n}");
        struct stat info {};
        ASSERT_EQ(::stat(report.c_str(), &info), 0);
        // The 07777 mask drops the file-type bits and keeps permissions plus setuid, setgid and
        // sticky, so only owner read and write may be set.
        EXPECT_EQ(info.st_mode & 07777, 0600U);
    }
}

TEST(DiscordOutcomes, ADroppedOutcomeWritesNoReport) {
    // The harness is never activated, so even a reporting code is dropped before any file is
    // written.
    ControllerHarness h;  // not activated
    apply_discord_outcome(*h.controller, o::k_inspect_failed);
    EXPECT_FALSE(std::filesystem::exists(h.dir / "discord-failure.json"));
}

}  // namespace
}  // namespace korvelant::runtime::controller_test
