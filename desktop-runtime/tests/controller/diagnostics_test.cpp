// The diagnostics report: its exact JSON, where each field comes from, and the summary's redaction.

#include "controller_harness.hpp"

namespace korvelant::runtime::controller_test {
namespace {

// Runs the command on the runtime threads and throws "operation hung" if no report comes within
// k_hang_limit.
DiagnosticsReport diagnostics(ControllerHarness& h) { return h.run(command_get_diagnostics(h.runtime)); }

// The JSON keeps a fixed key order, and generated_at is the harness's wall_now with milliseconds.
// The one-line summary hides the lease_active value and, in the detail, the home directory's user
// name and the lease token's text.
TEST(Diagnostics, TheReportInKeyOrderWithARedactedOneLineSummary) {
    ControllerHarness h;
    // activate() sets the state's lease_active to true, yet the expected JSON says false: no
    // session is in the slot, which the next test shows is what decides it.
    h.activate();
    {
        auto state = h.controller->write_state();
        state->compatibility = FakePlatform::supported_report();
        // This detail carries both a home path and the stored lease token's text, so it exercises
        // both redactions.
        state->set_status(DesktopStatus::waiting_for_discord, "Aguardando o Discord",
                          "Abra o Discord em /home/ana/.local/bin com lease-token.");
        state->stored.automatic = false;
    }
    EXPECT_EQ(to_json(diagnostics(h)),
              R"({"generated_at":"2024-01-01T12:00:00.500Z","app_version":"1.0.0","platform":"linux",)"
              R"("arch":"x86_64","status":"waiting_for_discord","install_type":"native","discord_detected":true,)"
              R"("proxy_bound":false,"lease_active":false,"automatic":false,"error_code":null,)"
              R"("summary_text":"korvelant v1.0.0 (linux/x86_64) status: WaitingForDiscord install_type: native )"
              R"(discord_detected: true proxy_bound: false lease_active: <redacted> automatic: false )"
              R"(error_code: none compatibility: Pronto para configurar o Discord. )"
              R"(detail: Abra o Discord em /home/<redacted>/.local/bin com <redacted>."})");
}

// lease_active in the report is true only when a session in the slot is ready and has a lease
// expiry. It does not follow the state's flag, which each case sets to true.
TEST(Diagnostics, LeaseActiveIsTheSessionsAnswerNotTheStates) {
    auto not_ready = usable_tunnel_status();
    not_ready.ready = false;
    auto without_expiry = usable_tunnel_status();
    without_expiry.lease_expires_at.reset();
    struct Case {
        std::string_view name;
        std::optional<protocol::TunnelStatus> session;
        bool lease_active;
    };
    const Case cases[] = {
        {"no session", std::nullopt, false},
        {"ready with a lease expiry", usable_tunnel_status(), true},
        {"not ready", not_ready, false},
        {"ready without a lease expiry", without_expiry, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.activate(true);
        // The state's error_code passes unchanged into both the field and the summary.
        h.controller->write_state()->error_code = "tunnel_udp_blocked";
        if (c.session) h.put_session(*c.session);
        const auto report = diagnostics(h);
        EXPECT_EQ(report.lease_active, c.lease_active);
        EXPECT_FALSE(report.proxy_bound);
        EXPECT_EQ(report.error_code, "tunnel_udp_blocked");
        EXPECT_NE(report.summary_text.find("error_code: tunnel_udp_blocked"), std::string::npos);
    }
}

TEST(Diagnostics, HidesThePendingPairingsPollTokenAndAClockBefore1970) {
    ControllerHarness h;
    // This is one second before 1970, as the expected 1969-12-31T23:59:59Z shows, formatted with
    // no fraction.
    h.wall_now = *core::UtcTime::from_parts(-1, 0);
    {
        auto state = h.controller->write_state();
        state->pairing = PendingPairing{};
        state->pairing->poll_token = core::SecretString{"poll-token-1234"};
        state->status_detail = "x poll-token-1234 y";
    }
    const auto report = diagnostics(h);
    EXPECT_EQ(core::format_rfc3339(report.generated_at), "1969-12-31T23:59:59Z");
    EXPECT_TRUE(report.summary_text.ends_with("detail: x <redacted> y")) << report.summary_text;
}

TEST(Diagnostics, WaitsForTheSessionSlotBeforeReadingTheState) {
    ControllerHarness h;
    // The test holds the session slot, so the spawned command must wait for it.
    auto slot = h.controller->tunnel_session.try_lock();
    ASSERT_TRUE(slot);
    auto report = h.spawn(command_get_diagnostics(h.runtime));
    // This change is made after the spawn but before the slot is freed. The report shows
    // connecting only if the state is read after the slot is taken.
    h.controller->write_state()->set_status(DesktopStatus::connecting, "Conectando", "");
    EXPECT_FALSE(ControllerHarness::finished(report));
    slot->unlock();
    ASSERT_EQ(report.wait_for(k_hang_limit), std::future_status::ready);
    EXPECT_EQ(report.get().status, DesktopStatus::connecting);
}

}  // namespace
}  // namespace korvelant::runtime::controller_test
