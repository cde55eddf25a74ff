/*
 * Tests the client policy refresh and the update gate. refresh_client_policy runs through the
 * harness against scripted policy answers: a true flag forces a fetch, otherwise a fetch happens
 * only when 900 seconds have passed since the last successful check. apply_update_requirement is
 * called directly on a bare ControllerState to check when a minimum version switches the status to
 * update_available.
 */
#include <gtest/gtest.h>

#include "controller_harness.hpp"
#include "korvelant/runtime/controller/client_policy.hpp"
#include "korvelant/runtime/controller/lease_refresh.hpp"

namespace korvelant::runtime::controller_test {
namespace {

// Trace: the first call fetches (count 1); 899s later an unforced call sends nothing, while a
// forced one fetches (2); after another 900s a failed fetch (3) leaves policy_checked_at
// unchanged, so the next unforced call fetches at once (4).
TEST(ClientPolicy, DueAfter900SecondsAndAgainAfterAFailure) {
    ControllerHarness h;
    h.service->answer_policy(policy_answer());
    ASSERT_TRUE(h.run(refresh_client_policy(*h.controller, false)));
    EXPECT_EQ(h.controller->read_state()->policy_checked_at, h.clock->now());

    h.clock->advance(899s);
    ASSERT_TRUE(h.run(refresh_client_policy(*h.controller, false)));
    EXPECT_EQ(h.service->count(Call::client_policy), 1u);
    h.service->answer_policy(policy_answer());
    ASSERT_TRUE(h.run(refresh_client_policy(*h.controller, true)));
    EXPECT_EQ(h.service->count(Call::client_policy), 2u);

    h.clock->advance(900s);
    h.service->answer_policy(std::unexpected(ApiError::invalid_response("struct ClientPolicy")));
    const auto checked = h.controller->read_state()->policy_checked_at;
    EXPECT_FALSE(h.run(refresh_client_policy(*h.controller, false)));
    EXPECT_EQ(h.controller->read_state()->policy_checked_at, checked);
    // A failed fetch leaves the last success as it was: the next call is due at once.
    h.service->answer_policy(policy_answer("0.1.0", "2.0.0"));
    ASSERT_TRUE(h.run(refresh_client_policy(*h.controller, false)));
    EXPECT_EQ(h.service->count(Call::client_policy), 4u);
    // A latest version above the app's 1.0.0 produces the download notice.
    EXPECT_EQ(h.controller->current_snapshot().policy_notice, "Versão v2.0.0 disponível para download.");
}

TEST(ClientPolicy, LeavingTheUpdateStateWithoutADeviceTokenOffersPairingAgain) {
    for (const bool activated : {false, true}) {
        SCOPED_TRACE(activated ? "activated" : "not activated");
        ControllerHarness h;
        if (activated) h.activate();
        // A minimum of 2.0.0 is above the app's 1.0.0, so the forced refresh puts the controller
        // into update_available.
        h.service->answer_policy(policy_answer("2.0.0", "2.0.0"));
        ASSERT_TRUE(h.run(refresh_client_policy(*h.controller, true)));
        ASSERT_EQ(h.controller->current_status(), DesktopStatus::update_available);
        EXPECT_EQ(h.controller->read_state()->status_detail,
                  "A versão 1.0.0 não é mais suportada. Atualize para a versão 2.0.0.");

        // Lowering the minimum to 1.0.0 leaves the update state: with a device token it returns to
        // waiting_for_discord, without one to not_activated, and in both cases the error code is
        // cleared.
        h.service->answer_policy(policy_answer("1.0.0", "2.0.0"));
        ASSERT_TRUE(h.run(refresh_client_policy(*h.controller, true)));
        const auto snapshot = h.controller->current_snapshot();
        EXPECT_EQ(snapshot.status, activated ? DesktopStatus::waiting_for_discord : DesktopStatus::not_activated);
        EXPECT_EQ(snapshot.status_label, activated ? "Aguardando o Discord" : "Não ativado");
        EXPECT_EQ(snapshot.status_detail, activated ? "Pronto para configurar o Discord."
                                                    : "Ative sua conta para conectar o Discord pelo proxy seletivo.");
        EXPECT_EQ(snapshot.error_code, std::nullopt);
    }
}

TEST(UpdateGate, FiresOnlyBelowAParsableMinimum) {
    struct Case {
        std::string_view name;
        std::optional<std::string> min;  // none: no policy stored
        bool fires;
    };
    // An equal minimum does not fire, a "v" prefix is parsed away so 1.1 exceeds 1.0.0, and an
    // unparsable minimum never fires.
    const Case cases[] = {
        {"no policy", std::nullopt, false},
        {"minimum above", "1.0.1", true},
        {"minimum equal", "1.0.0", false},
        {"minimum with v prefix above", "v1.1", true},
        {"minimum not a version", "abc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerState state;
        state.set_status(DesktopStatus::configured, "Discord configurado", "Discord pronto.");
        state.healthy = true;
        if (c.min) state.policy = policy_answer(*c.min, "2.0.0");
        EXPECT_EQ(apply_update_requirement("1.0.0", state), c.fires);
        EXPECT_EQ(state.status, c.fires ? DesktopStatus::update_available : DesktopStatus::configured);
        EXPECT_EQ(state.status_label, c.fires ? "Atualização necessária" : "Discord configurado");
        // The gate changes the status, label, health and error code but keeps the existing detail
        // text.
        EXPECT_EQ(state.status_detail, "Discord pronto.");
        EXPECT_EQ(state.healthy, !c.fires);
        EXPECT_EQ(state.error_code, c.fires ? std::optional<std::string>{"update_required"} : std::nullopt);
    }
}

}  // namespace
}  // namespace korvelant::runtime::controller_test
