/*
 * Tests two things: when a lease refresh falls due, and what a refresh does to the controller's
 * state, files, secrets and running session. `lease_refresh_due` is checked as a pure function
 * over a `LeaseScheduleInput` table. `refresh_lease` runs through `ControllerHarness`, whose fake
 * service can hold a request open so a test can act mid-flight. Those pauses stage the races: a
 * pairing cancelled during a request, a revocation waiting on the secret store, and a preference
 * save from `mark_waiting_for_discord` running next to a lease commit. The disk checks read
 * `config.json` back with `load_stored_state`.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "controller_harness.hpp"
#include "korvelant/runtime/controller/lease_refresh.hpp"
#include "korvelant/runtime/controller/pairing.hpp"
#include "korvelant/runtime/controller/restart_upkeep.hpp"

namespace korvelant::runtime::controller_test {
namespace {

// A fixed local instant, so the spacing cases do not depend on the real clock. Spacing since the
// last attempt is measured on this clock; lease expiry is measured against `k_server_now`.
const Instant k_now{std::chrono::hours{100'000}};
// Dereferenced without a check, so the literal must parse.
const core::UtcTime k_server_now = *core::parse_rfc3339("2024-01-01T00:00:00Z");

// Negative durations give a server time in the past, as in the "already over" row.
core::UtcTime server_plus(std::chrono::seconds s) { return *k_server_now.plus(s); }

// A lease valid for a day, active, no policy, last attempted 100 s ago.
LeaseScheduleInput schedule() {
    LeaseScheduleInput input;
    input.lease_active = true;
    input.lease_expires_at = server_plus(std::chrono::hours{24});
    input.server_now = k_server_now;
    // 100 s is past the 30 s minimum spacing but well short of the 21600 s default interval. With
    // a day left, the baseline is therefore not due.
    input.attempted_at = k_now - 100s;
    input.now = k_now;
    return input;
}

// From the rows: a forced refresh is due even 1 s after an attempt. It is also due with 21600 s or
// less left, and then no more than once per 30 s. A missing server time, missing expiry or
// inactive lease makes it due, yet still spaced by 30 s. Otherwise it falls due when the interval
// since the attempt is reached: 21600 s by default, or the policy value with a floor of 60 s.
TEST(LeaseSchedule, DueWhenForcedNearTheEndOnTheIntervalOrWithoutALease) {
    struct Case {
        std::string_view name;
        // A plain function pointer is enough because every row's lambda captures nothing.
        void (*change)(LeaseScheduleInput&);
        bool due;
    };
    const Case cases[] = {
        {"valid for a day, attempted recently", [](LeaseScheduleInput&) {}, false},
        {"forced one second after an attempt",
         [](LeaseScheduleInput& i) {
             i.force = true;
             i.attempted_at = k_now - 1s;
         },
         true},
        {"exactly 21600 s left", [](LeaseScheduleInput& i) { i.lease_expires_at = server_plus(21600s); }, true},
        {"21601 s left", [](LeaseScheduleInput& i) { i.lease_expires_at = server_plus(21601s); }, false},
        {"already over", [](LeaseScheduleInput& i) { i.lease_expires_at = server_plus(-5s); }, true},
        {"near the end, attempted 29 s ago",
         [](LeaseScheduleInput& i) {
             i.lease_expires_at = server_plus(60s);
             // 29.999 s, one millisecond under the 30 s spacing, so the near-end window alone does
             // not make it due.
             i.attempted_at = k_now - 29s - 999ms;
         },
         false},
        {"near the end, attempted 30 s ago",
         [](LeaseScheduleInput& i) {
             i.lease_expires_at = server_plus(60s);
             i.attempted_at = k_now - 30s;
         },
         true},
        {"no server time", [](LeaseScheduleInput& i) { i.server_now.reset(); }, true},
        {"no expiry", [](LeaseScheduleInput& i) { i.lease_expires_at.reset(); }, true},
        {"lease not active", [](LeaseScheduleInput& i) { i.lease_active = false; }, true},
        {"lease not active, attempted 10 s ago",
         [](LeaseScheduleInput& i) {
             i.lease_active = false;
             i.attempted_at = k_now - 10s;
         },
         false},
        {"never attempted, valid for a day", [](LeaseScheduleInput& i) { i.attempted_at.reset(); }, false},
        {"no policy: 21599 s after the attempt", [](LeaseScheduleInput& i) { i.attempted_at = k_now - 21599s; }, false},
        {"no policy: 21600 s after the attempt", [](LeaseScheduleInput& i) { i.attempted_at = k_now - 21600s; }, true},
        {"interval 10 counts as 60: 59 s",
         [](LeaseScheduleInput& i) {
             // 10 is raised to 60: at 59 s the row is not due, and at 60 s the next row is.
             i.policy_interval_secs = 10;
             i.attempted_at = k_now - 59s;
         },
         false},
        {"interval 10 counts as 60: 60 s",
         [](LeaseScheduleInput& i) {
             i.policy_interval_secs = 10;
             i.attempted_at = k_now - 60s;
         },
         true},
        {"interval 100000 outlasts the default",
         [](LeaseScheduleInput& i) {
             i.policy_interval_secs = 100000;
             // 21600 s would meet the default interval, but the 100000 s policy replaces it even
             // though it is longer.
             i.attempted_at = k_now - 21600s;
         },
         false},
        {"interval 100000 reached",
         [](LeaseScheduleInput& i) {
             i.policy_interval_secs = 100000;
             // 100 hours (360000 s) keeps expiry outside the 21600 s window, so only the interval
             // can make this row due.
             i.lease_expires_at = server_plus(std::chrono::hours{100});
             i.attempted_at = k_now - 100000s;
         },
         true},
        {"largest interval never passes",
         [](LeaseScheduleInput& i) {
             // The largest `uint64_t` must still read as not reached. An interval conversion that
             // wrapped round would turn this row due. The 100-year expiry keeps the near-end rule
             // out of play.
             i.policy_interval_secs = std::numeric_limits<std::uint64_t>::max();
             i.attempted_at = k_now - std::chrono::hours{24 * 365 * 50};
             i.lease_expires_at = server_plus(std::chrono::hours{24 * 365 * 100});
         },
         false},
        {"lease centuries away",
         [](LeaseScheduleInput& i) { i.lease_expires_at = core::parse_rfc3339("9999-12-31T23:59:59Z"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a fresh baseline, so changes from earlier rows never carry over.
        auto input = schedule();
        c.change(input);
        EXPECT_EQ(lease_refresh_due(input), c.due);
    }
}

// Without a device token nothing is sent, even when forced. The call still reports success and
// leaves no attempt time behind.
TEST(LeaseRefresh, NoDeviceTokenSendsNothingEvenWhenForced) {
    ControllerHarness h;
    h.controller->write_state()->secrets.lease_token = core::SecretString{"lease"};
    EXPECT_TRUE(h.run(refresh_lease(*h.controller, true)));
    EXPECT_EQ(h.service->count(Call::lease_refresh), 0u);
    EXPECT_FALSE(h.controller->read_state()->lease_refresh_attempted_at);
}

TEST(LeaseRefresh, RecordsTheAttemptBeforeSendingAndSpacesUnforcedAttempts) {
    ControllerHarness h;
    h.activate(false);
    // The held request blocks inside the fake service until `release`, so the state can be read
    // while the refresh is in flight.
    auto held = h.service->hold_lease();
    auto refresh = h.spawn(refresh_lease(*h.controller, false));
    held->wait_reached();
    // The attempt time is written before any answer arrives. That way a failed or hanging request
    // still counts toward the 30 s spacing.
    EXPECT_EQ(h.controller->read_state()->lease_refresh_attempted_at, h.clock->now());
    const auto request = h.service->requests().back();
    EXPECT_EQ(request.device_token, "device-token");
    EXPECT_EQ(request.app_version, "1.0.0");
    held->release(std::unexpected(ApiError::transport("reset")));
    // A transport failure surfaces as a failed refresh.
    EXPECT_FALSE(refresh.get());

    // Still due (no lease), but not within 30 s of the last attempt, whatever its outcome.
    h.clock->advance(29s);
    // Because the lease is not active, the refresh is due, but 29 s after the attempt it is
    // skipped. The skip counts as success.
    EXPECT_TRUE(h.run(refresh_lease(*h.controller, false)));
    EXPECT_EQ(h.service->count(Call::lease_refresh), 1u);
    h.clock->advance(1s);
    h.service->answer_lease(lease_answer());
    // At exactly 30 s the second request goes out.
    EXPECT_TRUE(h.run(refresh_lease(*h.controller, false)));
    EXPECT_EQ(h.service->count(Call::lease_refresh), 2u);
}

// Each row is a starting state (status, error code, lease flag, relay verification), a service
// answer, and the expected state afterwards. `token_renewed` means the cancel token taken before
// the refresh ends up cancelled.
struct AnswerCase {
    std::string_view name;
    DesktopStatus status;
    std::optional<std::string> code;
    bool lease_active;
    std::optional<bool> relay_verified;
    LeaseRefreshResponse answer;
    // after
    DesktopStatus status_after;
    std::string label_after;
    std::optional<std::string> code_after;
    std::optional<bool> relay_verified_after;
    bool token_renewed;
};

TEST(LeaseRefresh, AnswerUpdatesTheRouteAndTheStatus) {
    const AnswerCase cases[] = {
        {"connecting, lease restored", DesktopStatus::connecting, std::nullopt, false, std::nullopt, lease_answer(),
         DesktopStatus::waiting_for_discord, "Aguardando o Discord", std::nullopt, std::nullopt, true},
        // A periodic refresh during a session start (also `connecting`) must not cancel the start.
        {"connecting, lease already active", DesktopStatus::connecting, std::nullopt, true, true, lease_answer(),
         DesktopStatus::waiting_for_discord, "Aguardando o Discord", std::nullopt, true, false},
        {"server verification pending", DesktopStatus::error, "server_verification_required", false, std::nullopt,
         lease_answer(), DesktopStatus::waiting_for_discord, "Aguardando o Discord", std::nullopt, std::nullopt, true},
        {"lease expired", DesktopStatus::error, "relay_lease_expired", true, true, lease_answer(), DesktopStatus::error,
         "Credencial expirada", std::nullopt, true, false},
        {"configured, same endpoint", DesktopStatus::configured, std::nullopt, true, true, lease_answer(),
         DesktopStatus::configured, "Discord configurado", std::nullopt, true, false},
        {"configured, new endpoint", DesktopStatus::configured, std::nullopt, true, true,
         lease_answer("relay2.example"), DesktopStatus::configured, "Discord configurado", std::nullopt, std::nullopt,
         false},
        {"configured, new port", DesktopStatus::configured, std::nullopt, true, true,
         lease_answer("relay.example", 443), DesktopStatus::configured, "Discord configurado", std::nullopt,
         std::nullopt, false},
        {"after a failed verification", DesktopStatus::error, "tunnel_unreachable", true, false, lease_answer(),
         DesktopStatus::error, "Falha", "tunnel_unreachable", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.set_server_date(k_server_date);
        h.activate(c.lease_active);
        {
            auto state = h.controller->write_state();
            // Labels follow status and code: `configured` gets "Discord configurado",
            // `relay_lease_expired` gets "Credencial expirada", and anything else gets "Falha".
            const std::string_view label = c.status == DesktopStatus::configured ? "Discord configurado"
                                           : c.code == "relay_lease_expired"    ? "Credencial expirada"
                                                                                : "Falha";
            state->set_status(c.status, label, "Antes.");
            state->error_code = c.code;
            state->relay_verified = c.relay_verified;
            // A check time is set so the test can see whether the answer discards it.
            state->connection_checked_at = h.clock->now();
        }
        const auto token = h.controller->current_cancel_token();
        h.service->answer_lease(c.answer);
        ASSERT_TRUE(h.run(refresh_lease(*h.controller, true)));

        const auto state = h.controller->read_state();
        EXPECT_EQ(state->status, c.status_after);
        EXPECT_EQ(state->status_label, c.label_after);
        if (c.status_after == DesktopStatus::waiting_for_discord) {
            EXPECT_EQ(state->status_detail, "Credencial do relay atualizada.");
        }
        EXPECT_EQ(state->error_code, c.code_after);
        EXPECT_EQ(state->relay_verified, c.relay_verified_after);
        // Compared with the route `activate` sets up, relay.example:51820. For example, the "new
        // port" row answers with 443 and counts as changed.
        const bool endpoint_changed = c.answer.claims.relay_host != "relay.example" || c.answer.claims.relay_port != 51820;
        // The check time survives only when the endpoint is unchanged and the relay was not found
        // unverified. The "failed verification" row loses it with the same endpoint.
        EXPECT_EQ(state->connection_checked_at.has_value(), !endpoint_changed && c.relay_verified != false);
        // In this table the token is renewed exactly in the rows where the lease was inactive
        // before the answer. An active lease, as during a session start, keeps its token.
        EXPECT_EQ(token.is_cancelled(), c.token_renewed);
        EXPECT_TRUE(state->lease_active);
        EXPECT_EQ(state->stored.relay_host, c.answer.claims.relay_host);
        EXPECT_EQ(state->stored.relay_port, c.answer.claims.relay_port);
        EXPECT_EQ(state->stored.lease_expires_at, c.answer.claims.expires_at);
        EXPECT_EQ(state->secrets.lease_token, core::SecretString{"fresh-lease-token"});
    }
}

// The answer reaches disk: the new host and expiry go to `config.json`, and the answer's account
// replaces the stored email.
TEST(LeaseRefresh, AnswerIsSavedAndTakesTheAccount) {
    ControllerHarness h;
    h.activate();
    auto answer = lease_answer("relay2.example");
    answer.account = AccountSummary{k_device_id, "novo@example.com", *core::parse_rfc3339("2023-01-01T00:00:00Z")};
    h.service->answer_lease(answer);
    ASSERT_TRUE(h.run(refresh_lease(*h.controller, true)));
    const auto stored = load_stored_state(h.dir.path());
    EXPECT_EQ(stored.relay_host, "relay2.example");
    EXPECT_EQ(stored.account_email, "novo@example.com");
    EXPECT_EQ(stored.lease_expires_at, core::parse_rfc3339("2024-01-02T00:00:00Z"));
    // Both tokens are written back together, with the lease token from the answer.
    EXPECT_EQ(h.secret_store->entry_text(), R"({"device_token":"device-token","lease_token":"fresh-lease-token"})");
}

// Once the pairing is cancelled mid-request, whatever comes back is dropped. That covers a
// revoking error as well as a new route.
TEST(LeaseRefresh, AnswerOrFailureIsDroppedOnceTheAuthorisationMoved) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failure" : "answer");
        ControllerHarness h;
        h.activate();
        auto held = h.service->hold_lease();
        auto refresh = h.spawn(refresh_lease(*h.controller, true));
        held->wait_reached();
        cancel_pairing(*h.controller);
        const auto before = h.controller->current_snapshot();
        if (fails) {
            held->release(std::unexpected(http_error("invalid_device_token")));
        } else {
            held->release(lease_answer("relay2.example"));
        }
        // A dropped result, even a failure, reports success.
        EXPECT_TRUE(refresh.get());
        EXPECT_EQ(h.controller->current_snapshot(), before);
        EXPECT_EQ(h.controller->read_state()->stored.relay_host, "relay.example");
        EXPECT_EQ(h.secret_store->entry_text(), "<none>");
    }
}

// After a failed refresh the status changes only when no usable tunnel is running. The running
// session is never stopped by such a failure.
TEST(LeaseRefresh, FailureWithoutAUsableTunnelShowsWhatWasLost) {
    struct Case {
        std::string_view name;
        bool lease_active;
        std::optional<protocol::TunnelStatus> session;  // in the slot
        std::string label;                              // empty: unchanged
        std::optional<std::string> code;
    };
    // A ready tunnel with no lease expiry does not count as usable, so its row still shows the
    // expired credential.
    auto ready_without_expiry = usable_tunnel_status();
    ready_without_expiry.lease_expires_at.reset();
    const Case cases[] = {
        {"lease active", true, std::nullopt, "Credencial expirada", "relay_lease_expired"},
        {"lease not active", false, std::nullopt, "Confirme sua conexão", "server_verification_required"},
        {"tunnel usable", true, usable_tunnel_status(), "", std::nullopt},
        {"tunnel ready without lease expiry", true, ready_without_expiry, "Credencial expirada", "relay_lease_expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.activate(c.lease_active);
        std::shared_ptr<FakeSessionRecord> session;
        if (c.session) session = h.put_session(*c.session);
        h.service->answer_lease(std::unexpected(ApiError::transport("reset")));
        const auto before = h.controller->current_snapshot();
        const auto outcome = h.run(refresh_lease(*h.controller, true));
        // The service's error is passed through unchanged.
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), ApiError::transport("reset"));
        const auto state = h.controller->read_state();
        // An empty label means nothing visible changed: the snapshot rebuilt from the state equals
        // the one taken before.
        if (c.label.empty()) {
            EXPECT_EQ(h.controller->build_snapshot(*state), before);
        } else {
            EXPECT_EQ(state->status, DesktopStatus::error);
            EXPECT_EQ(state->status_label, c.label);
            EXPECT_EQ(state->error_code, c.code);
            EXPECT_FALSE(state->healthy);
            EXPECT_EQ(state->lease_active, c.lease_active);
        }
        if (session) {
            EXPECT_EQ(session->stops, 0);
        }
    }
    // The detail text is checked once, for the inactive-lease row.
    ControllerHarness h;
    h.activate(false);
    h.service->answer_lease(std::unexpected(ApiError::transport("reset")));
    (void)h.run(refresh_lease(*h.controller, true));
    EXPECT_EQ(h.controller->read_state()->status_detail,
              "Não foi possível confirmar seu acesso com o servidor. Verifique sua conexão e tente novamente.");
}

// Both revoking codes clear everything the device held: memory, the secret store,
// `credentials.json` and `config.json`. The session is stopped only after the controller's locks
// are released and the revoked status is already visible.
TEST(LeaseRefresh, RevocationForgetsTheDeviceAndStopsTheSessionAfterTheLocks) {
    for (const std::string code : {"invalid_device_token", "device_revoked"}) {
        SCOPED_TRACE(code);
        ControllerHarness h;
        h.activate();
        // Seeding disk and secrets first lets the test prove that the revocation erased them.
        h.seed_state(h.controller->read_state()->stored);
        h.seed_credentials("device-token", "lease-token");
        auto session = h.put_session();
        bool slot_free_during_stop = false;
        std::string status_during_stop;
        // This runs during the stop: the slot lock must already be free and the label already
        // shows the revocation.
        session->on_stop = [&] {
            slot_free_during_stop = h.controller->tunnel_session.try_lock().has_value();
            status_during_stop = h.controller->read_state()->status_label;
        };
        const auto token = h.controller->current_cancel_token();
        h.service->answer_lease(std::unexpected(http_error(code, "Este dispositivo foi desconectado.")));
        const auto outcome = h.run(refresh_lease(*h.controller, true));
        ASSERT_FALSE(outcome);

        EXPECT_EQ(session->stops, 1);
        EXPECT_TRUE(slot_free_during_stop);
        EXPECT_EQ(status_during_stop, "Dispositivo revogado");
        EXPECT_FALSE(h.slot_holds_session());
        EXPECT_TRUE(token.is_cancelled());
        // The current token is left cancelled too, so the upkeep is not handed fresh work after a
        // revocation.
        EXPECT_TRUE(h.controller->current_cancel_token().is_cancelled());

        const auto snapshot = h.controller->current_snapshot();
        EXPECT_EQ(snapshot.status, DesktopStatus::not_activated);
        EXPECT_EQ(snapshot.status_label, "Dispositivo revogado");
        EXPECT_EQ(snapshot.status_detail, "Este dispositivo foi desconectado.");
        EXPECT_EQ(snapshot.error_code, code);
        EXPECT_EQ(snapshot.account, std::nullopt);
        {
            const auto state = h.controller->read_state();
            // The generation reads 2 after the revocation, which is how late results of the old
            // authorisation are told apart.
            EXPECT_EQ(state->authorization_generation, 2u);
            EXPECT_TRUE(state->secrets.empty());
            EXPECT_FALSE(state->lease_active);
            EXPECT_EQ(state->stored.relay_host, std::nullopt);
            EXPECT_EQ(state->stored.device_id, std::nullopt);
        }
        EXPECT_EQ(h.secret_store->entry_text(), "<none>");
        EXPECT_FALSE(std::filesystem::exists(h.dir / "credentials.json"));
        EXPECT_EQ(load_stored_state(h.dir.path()), StoredState{});
    }
}

// config.json on disk against the record in memory: the next start reads the file.
void expect_file_matches_memory(ControllerHarness& h) {
    EXPECT_EQ(load_stored_state(h.dir.path()), h.controller->read_state()->stored);
}

// A revocation paused while deleting secrets is already committed in memory. A preference save
// made during the pause must write from that state and must not bring the old device back into the
// file.
TEST(RecordOnDisk, ARevocationWaitingForTheSecretStoreIsNotUndoneByAPreferenceSave) {
    ControllerHarness h;
    h.activate();
    h.controller->write_state()->stored.relaunch_notice_acked = true;
    h.seed_state(h.controller->read_state()->stored);
    h.seed_credentials("device-token", "lease-token");
    auto gate = std::make_shared<Gate>();
    // The gate stops the secret store's delete until `open`, leaving the revocation mid-way.
    h.secret_store->delete_gate = gate;
    h.service->answer_lease(std::unexpected(http_error("device_revoked")));
    auto refresh = h.spawn(refresh_lease(*h.controller, true));
    // The revocation is committed in memory and now waits for the Secret Service.
    gate->wait_reached();
    // The preference save lands inside the pause.
    mark_waiting_for_discord(*h.controller);
    gate->open();
    EXPECT_FALSE(refresh.get());

    const auto stored = load_stored_state(h.dir.path());
    EXPECT_EQ(stored.device_id, std::nullopt);
    EXPECT_EQ(stored.relay_host, std::nullopt);
    // The flag set earlier is gone from the file, because `mark_waiting_for_discord` clears it.
    EXPECT_FALSE(stored.relaunch_notice_acked);
    expect_file_matches_memory(h);
}

// A lease commit and a preference save racing, round after round: whichever lands last, the file
// holds both. A save from a copy taken before the other writer's change would lose that change.
TEST(RecordOnDisk, ALeaseCommitAndAPreferenceSaveBothReachTheFile) {
    ControllerHarness h;
    h.activate();
    // Many rounds let the commit and the save land in either order.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const std::string host = "relay" + std::to_string(round) + ".example";
        h.controller->write_state()->stored.relaunch_notice_acked = true;
        auto held = h.service->hold_lease();
        auto refresh = h.spawn(refresh_lease(*h.controller, true));
        held->wait_reached();
        // The save races the release of the held lease answer.
        std::thread preference{[&] { mark_waiting_for_discord(*h.controller); }};
        held->release(lease_answer(host));
        preference.join();
        ASSERT_TRUE(refresh.get());

        const auto stored = load_stored_state(h.dir.path());
        EXPECT_EQ(stored.relay_host, host);
        // Both writers show in the file: the new host from the lease commit and the cleared flag
        // from the save.
        EXPECT_FALSE(stored.relaunch_notice_acked);
        expect_file_matches_memory(h);
    }
}

// An unrelated service error keeps the device token and leaves the session running.
TEST(LeaseRefresh, OtherServiceErrorsDoNotRevoke) {
    ControllerHarness h;
    h.activate();
    auto session = h.put_session();
    // Marking the session not ready makes the tunnel unusable, so the failure does change the
    // status.
    session->status.ready = false;
    h.service->answer_lease(std::unexpected(http_error("rate_limited")));
    ASSERT_FALSE(h.run(refresh_lease(*h.controller, true)));
    // With the lease still active, the failure reads as an expired credential, not a revocation.
    EXPECT_EQ(h.controller->read_state()->error_code, "relay_lease_expired");
    EXPECT_TRUE(h.controller->read_state()->secrets.device_token);
    EXPECT_EQ(session->stops, 0);
    EXPECT_TRUE(h.slot_holds_session());
}

}  // namespace
}  // namespace korvelant::runtime::controller_test
