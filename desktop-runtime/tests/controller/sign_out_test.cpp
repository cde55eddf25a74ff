// Sign-out: what it forgets, what it keeps, and what it wins against.

#include "controller_harness.hpp"
#include "korvelant/runtime/controller/pairing.hpp"
#include "korvelant/runtime/controller/sign_out.hpp"

namespace korvelant::runtime::controller_test {
namespace {

DesktopSnapshot sign_out_now(ControllerHarness& h) { return h.run(command_sign_out(h.runtime, h.shell)); }

// Everything a signed-out controller holds, in memory and on disk.
void expect_signed_out(ControllerHarness& h, const DesktopSnapshot& snapshot) {
    EXPECT_EQ(snapshot.status, DesktopStatus::not_activated);
    EXPECT_EQ(snapshot.status_label, "Sessão encerrada");
    EXPECT_EQ(snapshot.status_detail, "Dispositivo desconectado. Ative novamente quando desejar.");
    EXPECT_EQ(snapshot.account, std::nullopt);
    EXPECT_EQ(snapshot.pairing, std::nullopt);
    EXPECT_EQ(snapshot.error_code, std::nullopt);
    EXPECT_FALSE(snapshot.healthy);
    const auto state = h.controller->read_state();
    EXPECT_FALSE(state->secrets.device_token);
    EXPECT_FALSE(state->secrets.lease_token);
    EXPECT_FALSE(state->lease_active);
    EXPECT_FALSE(state->pairing);
    EXPECT_FALSE(state->relay_verified);
    EXPECT_FALSE(state->relay_check_code);
    const StoredState cleared{.automatic = state->stored.automatic, .start_at_login = state->stored.start_at_login,
                              .relaunch_notice_acked = state->stored.relaunch_notice_acked};
    EXPECT_EQ(state->stored, cleared);
    EXPECT_EQ(load_stored_state(h.dir.path()), cleared);
    EXPECT_EQ(h.secret_store->entry_text(), "<none>");
    EXPECT_FALSE(std::filesystem::exists(h.dir / "credentials.json"));
    // The command published what it answered.
    ASSERT_FALSE(h.shell->events().empty());
    EXPECT_EQ(h.shell->events().back().payload, to_json(snapshot));
}

TEST(SignOut, ForgetsTheDeviceKeepsThePreferencesAndStopsTheSessionOnce) {
    ControllerHarness h;
    h.activate();
    h.seed_credentials("device-token", "lease-token");
    {
        auto state = h.controller->write_state();
        state->stored.automatic = false;
        state->stored.start_at_login = true;
        state->stored.relaunch_notice_acked = true;
        state->stored.account_email = "ana@example.com";
        state->relay_verified = false;
        state->relay_check_code = "tunnel_udp_blocked";
        state->error_code = "tunnel_udp_blocked";
    }
    auto session = h.put_session();
    CancelToken cancelled;
    cancelled.cancel();
    auto record = h.discord_record();
    record.restart_need = RestartOwed{cancelled};
    record.paused = true;
    record.launched_at = h.clock->now();
    h.set_discord_record(record);
    const CancelToken before = h.controller->current_cancel_token();

    expect_signed_out(h, sign_out_now(h));

    EXPECT_EQ(session->stops, 1);
    EXPECT_FALSE(h.slot_holds_session());
    EXPECT_TRUE(before.is_cancelled());
    const auto stored = load_stored_state(h.dir.path());
    EXPECT_FALSE(stored.automatic);
    EXPECT_TRUE(stored.start_at_login);
    EXPECT_TRUE(stored.relaunch_notice_acked);
    const auto after = h.discord_record();
    EXPECT_TRUE(std::holds_alternative<RestartUnknown>(after.restart_need));
    EXPECT_FALSE(after.paused);
    EXPECT_FALSE(after.launched_at);
}

TEST(SignOut, SucceedsWithNothingStored) {
    ControllerHarness h;
    expect_signed_out(h, sign_out_now(h));
}

TEST(SignOut, APollInFlightCommitsNothing) {
    ControllerHarness h;
    h.set_server_date(k_server_date);
    h.service->answer_start(start_answer());
    ASSERT_TRUE(h.run(start_pairing(*h.controller)));
    auto held = h.service->hold_poll();
    auto poll = h.spawn(poll_pairing_status(*h.controller));
    held->wait_reached();
    expect_signed_out(h, sign_out_now(h));
    held->release(approved_answer());
    ASSERT_EQ(poll.wait_for(k_hang_limit), std::future_status::ready);
    ASSERT_TRUE(poll.get());
    EXPECT_FALSE(h.controller->read_state()->secrets.device_token);
    EXPECT_EQ(h.secret_store->entry_text(), "<none>");
}

TEST(SignOut, WhatWasCommittedWhileTheSessionStoppedIsWipedToo) {
    ControllerHarness h;
    h.activate();
    auto session = h.put_session();
    // An approval commits while sign-out waits for the session to stop.
    session->on_stop = [&h] {
        auto commit = h.controller->lock_authorization_commit();
        auto state = h.controller->write_state();
        ++state->authorization_generation;
        state->secrets.device_token = core::SecretString{"late-device-token"};
        state->secrets.lease_token = core::SecretString{"late-lease-token"};
        state->stored.relay_host = "late.example";
        state->lease_active = true;
        state->pairing = PendingPairing{};
    };
    expect_signed_out(h, sign_out_now(h));
    EXPECT_EQ(session->stops, 1);
}

}  // namespace
}  // namespace korvelant::runtime::controller_test
