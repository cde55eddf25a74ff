/*
 * Runs initialize_controller against the harness's fake service and platform and checks what
 * start-up applies to the controller. Some tests run it to the end with h.run. Others spawn it and
 * park it at a gate (a held lease answer or the compatibility gate) to read the intermediate
 * snapshot before letting it go on. Request counts on the fake service show which calls start-up
 * made, and seeded stored state shows what is loaded.
 */
#include <gtest/gtest.h>

#include "controller_harness.hpp"
#include "korvelant/runtime/controller/startup.hpp"

namespace korvelant::runtime::controller_test {
namespace {

TEST(Startup, FirstRunReadsThePolicyAndRequestsNoLease) {
    ControllerHarness h;
    // Only a policy answer is queued; with no stored credentials, start-up must not ask for a
    // lease.
    h.service->answer_policy(policy_answer(), std::string{k_server_date});
    const auto answer = h.run(initialize_controller(*h.controller));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, DesktopStatus::not_activated);
    EXPECT_EQ(answer->status_label, "Não ativado");
    EXPECT_EQ(answer->status_detail, "Ative sua conta para conectar o Discord pelo proxy seletivo.");
    EXPECT_EQ(answer->compatibility, FakePlatform::supported_report());
    // server_time comes from the date sent along with the policy answer.
    EXPECT_EQ(answer->server_time, core::parse_rfc3339("2024-01-01T00:00:00Z"));
    EXPECT_EQ(h.service->count(Call::client_policy), 1u);
    EXPECT_EQ(h.service->count(Call::lease_refresh), 0u);
}

TEST(Startup, AutomaticIsAlwaysOnAndTheStoredDataIsLoaded) {
    ControllerHarness h;
    StoredState stored;
    // Stored as off, yet read back as on, because start-up forces automatic mode.
    stored.automatic = false;
    stored.start_at_login = true;
    stored.relaunch_notice_acked = true;
    stored.account_email = "ana@example.com";
    h.seed_state(stored);
    ASSERT_TRUE(h.run(initialize_controller(*h.controller)));
    const auto state = h.controller->read_state();
    EXPECT_TRUE(state->stored.automatic);
    EXPECT_TRUE(state->stored.start_at_login);
    EXPECT_TRUE(state->stored.relaunch_notice_acked);
    EXPECT_EQ(state->stored.account_email, "ana@example.com");
}

TEST(Startup, StoredCredentialsConnectThenRefreshTheLease) {
    ControllerHarness h;
    h.seed_credentials("device-token", "lease-token");
    h.service->answer_policy(policy_answer(), std::string{k_server_date});
    // The lease answer is held so the state can be read while start-up waits for it.
    auto held = h.service->hold_lease();
    auto started = h.spawn(initialize_controller(*h.controller));
    held->wait_reached();
    const auto during = h.controller->current_snapshot();
    EXPECT_EQ(during.status, DesktopStatus::connecting);
    EXPECT_EQ(during.status_label, "Conectando");
    EXPECT_EQ(during.status_detail, "Confirmando acesso com o servidor...");
    EXPECT_EQ(during.account, (AccountSnapshot{"Conta vinculada", std::nullopt}));
    // lease_active stays false until the lease answer arrives, although the connecting status is
    // already shown.
    EXPECT_FALSE(h.controller->read_state()->lease_active);
    EXPECT_EQ(h.service->requests().back().device_token, "device-token");

    held->release(lease_answer());
    const auto answer = started.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, DesktopStatus::waiting_for_discord);
    EXPECT_EQ(answer->status_label, "Aguardando o Discord");
    EXPECT_EQ(answer->status_detail, "Credencial do relay atualizada.");
    EXPECT_TRUE(h.controller->read_state()->lease_active);
}

TEST(Startup, LeaseTokenAloneIsNoCredential) {
    ControllerHarness h;
    // A lease token without a device token counts as no credential: not activated, no account and
    // no lease request.
    h.seed_credentials(std::nullopt, "lease-token");
    const auto answer = h.run(initialize_controller(*h.controller));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, DesktopStatus::not_activated);
    EXPECT_EQ(answer->account, std::nullopt);
    EXPECT_EQ(h.service->count(Call::lease_refresh), 0u);
}

TEST(Startup, OvertakenByACancelAppliesOnlyTheReport) {
    ControllerHarness h;
    h.seed_credentials("device-token", "lease-token");
    h.platform->compatibility_gate = std::make_shared<Gate>();
    auto started = h.spawn(initialize_controller(*h.controller));
    h.platform->compatibility_gate->wait_reached();
    // The cancel arrives while start-up is parked in the compatibility check, before any call to
    // the service.
    command_cancel_pairing(*h.runtime, *h.shell);
    // Meanwhile the snapshot is not held up by the running start-up.
    EXPECT_EQ(h.controller->current_snapshot().status_label, "Não ativado");
    h.platform->compatibility_gate->open();
    const auto answer = started.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, DesktopStatus::not_activated);
    EXPECT_EQ(answer->compatibility, FakePlatform::supported_report());
    // After the cancel, only the compatibility report is applied. No account is shown and not one
    // request reaches the service.
    EXPECT_EQ(answer->account, std::nullopt);
    EXPECT_TRUE(h.service->requests().empty());
}

TEST(Startup, FailedCompatibilityTaskAppliesNothing) {
    ControllerHarness h;
    h.seed_credentials("device-token", "lease-token");
    // The compatibility task throws; start-up surfaces this as the error string checked below.
    h.platform->compatibility_throws = true;
    const auto before = h.controller->current_snapshot();
    const auto answer = h.run(initialize_controller(*h.controller));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "task did not complete");
    // Nothing of start-up is applied. The snapshot is unchanged, and even the seeded device token
    // was never loaded into state.
    EXPECT_EQ(h.controller->current_snapshot(), before);
    EXPECT_FALSE(h.controller->read_state()->secrets.device_token);
    EXPECT_TRUE(h.service->requests().empty());
}

}  // namespace
}  // namespace korvelant::runtime::controller_test
