// The connection upkeep, the failure report and the user's checks on the real controller, with a
// scripted tunnel client and every wait on the harness's manual clock.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "controller_harness.hpp"
#include "korvelant/runtime/controller/connection_upkeep.hpp"
#include "korvelant/runtime/controller/lease_refresh.hpp"
#include "korvelant/runtime/controller/pairing.hpp"
#include "korvelant/runtime/controller/runtime_loop.hpp"
#include "korvelant/runtime/controller/session_slot.hpp"
#include "korvelant/runtime/controller/sign_out.hpp"
#include "korvelant/runtime/controller/tunnel_failure.hpp"

namespace korvelant::runtime::controller_test {
namespace {

using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;
using korvelant::testing::read_file;

// An activated device with a usable route, nothing due at the service, and the relaunch notice
// acknowledged or not.
void ready_device(ControllerHarness& h, bool acknowledged = true) {
    h.activate_with_route();
    // relaunch_notice_acked decides whether periodic ticks may start a tunnel at all, as the first
    // test shows.
    h.controller->write_state()->stored.relaunch_notice_acked = acknowledged;
}

// Runs one ensure_connection to completion. consent records the relaunch acknowledgement, and
// force makes a connection check due whatever its age.
DesktopSnapshot upkeep(ControllerHarness& h, bool consent = false, bool force = false) {
    return h.run(ensure_connection(*h.controller, consent, force));
}

TEST(Upkeep, PeriodicRunsWithoutAcknowledgementStartNothingAndACheckStartsAndChecks) {
    ControllerHarness h;
    ready_device(h, false);
    // Not acknowledged and not forced, so the periodic tick starts no tunnel.
    upkeep(h);
    EXPECT_EQ(h.tunnel->starts(), 0);

    // Forced, the same unacknowledged device starts one session and checks it once.
    upkeep(h, false, true);
    EXPECT_EQ(h.tunnel->starts(), 1);
    EXPECT_EQ(h.tunnel->sessions->checks, 1);
    // Settings carry the harness's API base, a 90 s launch limit and a 60 s start limit.
    EXPECT_EQ(h.tunnel->last_settings(), (TunnelSettings{"https://api.test", 90s, 60s}));
    EXPECT_EQ(h.tunnel->last_device_token(), "device-token");
    EXPECT_TRUE(h.slot_holds_session());
    const auto state = h.controller->read_state();
    EXPECT_EQ(state->relay_verified, true);
    EXPECT_EQ(state->relay_check_code, std::nullopt);
    EXPECT_EQ(state->relay_check_message, "Túnel TCP e UDP verificado; DNS do sistema permanece direto.");
    // The check time is the manual clock's now, which the whole-minute rule later measures from.
    EXPECT_EQ(state->connection_checked_at, h.clock->now());
}

TEST(Upkeep, AFailedStartIsReportedAndBlocksTicksUntilACheck) {
    ControllerHarness h;
    ready_device(h);
    const auto failure = TunnelError::of(TunnelFailureKind::permission, TunnelStage::elevation_cancelled);
    // The only scripted start fails with a permission error at the elevation_cancelled stage.
    h.tunnel->script_starts({TunnelReply::fail, failure});
    const auto snapshot = upkeep(h);
    EXPECT_EQ(snapshot.status, DesktopStatus::error);
    EXPECT_EQ(snapshot.status_label, "Conexão indisponível");
    EXPECT_EQ(snapshot.status_detail, "Autorize a configuração de rede. Use Verificar conexão para tentar novamente.");
    // Label, sentence and code come from the permission row of map_tunnel_failure.
    EXPECT_EQ(snapshot.error_code, "tunnel_permission");
    EXPECT_TRUE(h.controller->tunnel_retry_blocked);
    EXPECT_FALSE(h.slot_holds_session());
    const auto report = h.dir.path() / "network-failure.json";
    EXPECT_EQ(read_file(report), network_failure_report(failure, "1.0.0"));
    struct stat info{};
    ASSERT_EQ(::stat(report.c_str(), &info), 0);
    // The report holds exactly network_failure_report's bytes and is readable and writable by its
    // owner only.
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    {
        const auto state = h.controller->read_state();
        EXPECT_EQ(state->relay_verified, false);
        EXPECT_EQ(state->relay_check_code, "tunnel_permission");
        EXPECT_EQ(state->relay_check_message, snapshot.status_detail);
        EXPECT_FALSE(state->healthy);
    }

    // With an empty script a start would now succeed, yet the blocked tick does not try, so starts
    // stays 1.
    h.tunnel->script_starts({});
    upkeep(h);
    EXPECT_EQ(h.tunnel->starts(), 1);
    EXPECT_EQ(h.controller->current_status(), DesktopStatus::error);

    // A connection check lifts the block and starts a session that is kept in the slot.
    h.run(run_connection_check(*h.controller));
    EXPECT_EQ(h.tunnel->starts(), 2);
    EXPECT_FALSE(h.controller->tunnel_retry_blocked);
    EXPECT_TRUE(h.slot_holds_session());
}

// A failure report blocks the ticks of the device it came from only: once that device is signed out
// or revoked and a new one is paired, the next tick starts a session with no button pressed.
TEST(Upkeep, AFailureOfTheDeviceThatWentDoesNotBlockTheNextPairing) {
    enum class Loss { sign_out, revocation };
    // Both ways of losing the device run in fresh harnesses, each starting from a blocked failure.
    for (const auto loss : {Loss::sign_out, Loss::revocation}) {
        SCOPED_TRACE(loss == Loss::sign_out ? "sign-out" : "revocation");
        ControllerHarness h;
        ready_device(h);
        h.tunnel->script_starts({TunnelReply::fail, TunnelError::of(TunnelFailureKind::network)});
        upkeep(h);
        ASSERT_TRUE(h.controller->tunnel_retry_blocked);

        if (loss == Loss::sign_out) {
            (void)h.run(sign_out(*h.controller));
        } else {
            // A device_revoked answer makes the lease refresh fail and drops the device token, as
            // sign-out does.
            h.service->answer_lease(std::unexpected(http_error("device_revoked")));
            ASSERT_FALSE(h.run(refresh_lease(*h.controller, true)));
        }
        ASSERT_FALSE(h.controller->read_state()->secrets.device_token);

        // A new device is paired: a start answer, then an approved poll with a policy answer.
        h.service->answer_start(start_answer());
        ASSERT_TRUE(h.run(command_start_pairing(h.runtime, h.shell)));
        h.service->answer_poll(approved_answer("2024-01-02T00:00:00Z"));
        h.service->answer_policy(policy_answer());
        ASSERT_TRUE(h.run(command_poll_pairing(h.runtime, h.shell)));

        h.tunnel->script_starts({});
        upkeep(h);
        // Two starts: the failed one of the old device, and this one made by a plain tick with no
        // force.
        EXPECT_EQ(h.tunnel->starts(), 2);
        EXPECT_TRUE(h.slot_holds_session());
        EXPECT_FALSE(h.controller->tunnel_retry_blocked);
    }
}

TEST(Upkeep, TicksReadTheStatusAndCheckOnceAWholeMinuteHasPassed) {
    ControllerHarness h;
    ready_device(h);
    upkeep(h);
    EXPECT_EQ(h.tunnel->sessions->checks, 1);
    // At 59 s after the first check, no new check; at 60 s, a second one, matching
    // connection_check_due.
    h.clock->advance(59s);
    upkeep(h);
    EXPECT_EQ(h.tunnel->sessions->checks, 1);
    h.clock->advance(1s);
    upkeep(h);
    EXPECT_EQ(h.tunnel->sessions->checks, 2);
    // A forced run checks at once.
    h.clock->advance(5s);
    // A forced check 5 s later runs at once and reuses the session instead of starting another.
    h.run(run_connection_check(*h.controller));
    EXPECT_EQ(h.tunnel->sessions->checks, 3);
    EXPECT_EQ(h.tunnel->starts(), 1);

    // Between checks a status that lost its lease ends the session at the next tick.
    auto lost = usable_tunnel_status();
    // A tick reads the status between checks. Without a lease expiry, the session is stopped and
    // released and the error code set, and this does not count as a check.
    lost.lease_expires_at.reset();
    h.tunnel->set_status(lost);
    upkeep(h);
    EXPECT_EQ(h.tunnel->sessions->checks, 3);
    EXPECT_EQ(h.tunnel->sessions->stops, 1);
    EXPECT_EQ(h.tunnel->sessions->releases, 1);
    EXPECT_EQ(h.controller->read_state()->error_code, "tunnel_unreachable");
}

TEST(Upkeep, CheckedStatusesThatAreNotVerifiedEndTheSession) {
    struct Case {
        std::string_view name;
        void (*change)(protocol::TunnelStatus&);
        TunnelScript check;
        std::string_view code;
    };
    // Each row makes the forced check fail another way. The first two yield statuses that
    // tunnel_is_verified rejects, and the third has the check call itself fail with a repair-stage
    // network error.
    const Case cases[] = {
        {"ready without lease expiry", [](protocol::TunnelStatus& s) { s.lease_expires_at.reset(); }, {},
         "tunnel_unreachable"},
        {"expired",
         [](protocol::TunnelStatus& s) {
             s.ready = false;
             s.failure = TunnelFailureKind::expired;
         },
         {}, "tunnel_access_denied"},
        {"the check fails", [](protocol::TunnelStatus&) {},
         {TunnelReply::fail, TunnelError::of(TunnelFailureKind::network, TunnelStage::engine_repair)},
         "tunnel_engine_repair_network"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        ready_device(h);
        upkeep(h);
        auto status = usable_tunnel_status();
        c.change(status);
        h.tunnel->set_status(status);
        h.tunnel->script_checks(c.check);
        const auto checked_before = h.clock->now();
        // Moving the clock 1 s lets the new check time be told apart from the previous one.
        h.clock->advance(1s);
        h.run(run_connection_check(*h.controller));
        EXPECT_EQ(h.controller->read_state()->error_code, c.code);
        EXPECT_NE(h.controller->read_state()->connection_checked_at, checked_before);
        EXPECT_EQ(h.tunnel->sessions->stops, 1);
        EXPECT_FALSE(h.slot_holds_session());
        // A session ended by a failed check blocks later ticks, just as a failed start does.
        EXPECT_TRUE(h.controller->tunnel_retry_blocked);
    }
}

TEST(Upkeep, AnUpkeepWhileAFailedSessionStopsStartsNothing) {
    ControllerHarness h;
    ready_device(h);
    upkeep(h);
    ASSERT_EQ(h.tunnel->starts(), 1);
    // The next check fails, so the check will stop the session.
    h.tunnel->script_checks({TunnelReply::fail, TunnelError::of(TunnelFailureKind::network)});
    // A stop may take the session's own limit: the next tick runs meanwhile.
    h.tunnel->sessions->on_stop = [&h] {
        {
            std::lock_guard lock{h.tunnel->sessions->mutex};
            h.tunnel->sessions->on_stop = nullptr;
        }
        (void)h.run(ensure_connection(*h.controller, false, false));
    };
    h.run(run_connection_check(*h.controller));
    // The tick run during the stop started nothing, and the error status and block remain.
    EXPECT_EQ(h.tunnel->starts(), 1);
    EXPECT_FALSE(h.slot_holds_session());
    EXPECT_EQ(h.controller->current_status(), DesktopStatus::error);
    EXPECT_TRUE(h.controller->tunnel_retry_blocked);
}

TEST(Upkeep, ACheckUnansweredForThirtySecondsIsUnreachable) {
    ControllerHarness h;
    ready_device(h);
    upkeep(h);
    // The next check never answers on its own.
    h.tunnel->script_checks({TunnelReply::hang});
    auto check = h.spawn(run_connection_check(*h.controller));
    ASSERT_TRUE(h.tunnel->sessions->await([](const auto& r) { return r.hanging == 1; }));
    // Just before 30 s the check is still waiting. Waiting for one parked waiter makes sure the
    // advance was taken into account before asserting.
    h.clock->advance(30s - 1ms);
    ASSERT_TRUE(h.waits->wait_for_waiters(1, 60s));
    EXPECT_FALSE(ControllerHarness::finished(check));
    // The last millisecond reaches 30 s: the hanging check is dropped, the session is stopped, and
    // the failure is recorded as unreachable.
    h.clock->advance(1ms);
    const auto snapshot = check.get();
    EXPECT_EQ(snapshot.error_code, "tunnel_unreachable");
    EXPECT_EQ(h.tunnel->sessions->hanging, 0);
    EXPECT_EQ(h.tunnel->sessions->stops, 1);
    EXPECT_TRUE(h.controller->tunnel_retry_blocked);
    const auto report = read_file(h.dir.path() / "network-failure.json");
    // A timed-out check is reported as a bare network error, with no stage or code.
    EXPECT_EQ(report, network_failure_report(TunnelError::of(TunnelFailureKind::network), "1.0.0"));
}

TEST(Upkeep, NoUsableRouteOrAnUpdateStopsTheSession) {
    struct Case {
        std::string_view name;
        void (*change)(ControllerState&);
        std::optional<DesktopStatus> status;  // none: what the upkeep left before
    };
    // The first two rows take away a part of the route; the third sets a policy that calls for an
    // update.
    const Case cases[] = {
        {"lease lost", [](ControllerState& s) { s.lease_active = false; }, std::nullopt},
        {"relay host gone", [](ControllerState& s) { s.stored.relay_host.reset(); }, std::nullopt},
        {"update required", [](ControllerState& s) { s.policy = policy_answer("2.0.0", "2.0.0"); },
         DesktopStatus::update_available},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        ready_device(h);
        upkeep(h);
        ASSERT_TRUE(h.slot_holds_session());
        const auto before = h.controller->current_status();
        c.change(*h.controller->write_state());
        // Losing the route leaves whatever status the upkeep had shown, while the update row shows
        // update_available. Either way the session stops and no new one starts.
        EXPECT_EQ(upkeep(h).status, c.status.value_or(before));
        EXPECT_EQ(h.tunnel->sessions->stops, 1);
        EXPECT_FALSE(h.slot_holds_session());
        EXPECT_EQ(h.tunnel->starts(), 1);
    }
}

TEST(Upkeep, ConsentIsRecordedWithoutARouteButNotWhenTheRunEndsEarlier) {
    struct Case {
        std::string_view name;
        void (*change)(ControllerHarness&);
        bool acknowledged;
    };
    // Consent is recorded when the run stops only for lack of a route. Closing, a running platform
    // recovery or a missing device token end the run before that.
    const Case cases[] = {
        {"no usable route", [](ControllerHarness& h) { h.controller->write_state()->lease_active = false; }, true},
        {"closing", [](ControllerHarness& h) { h.controller->closing = true; }, false},
        {"a pending Discord restart",
         [](ControllerHarness& h) { h.platform->recovery = RecoveryStatus{RecoveryState::running, false}; }, false},
        {"no device token", [](ControllerHarness& h) { h.controller->write_state()->secrets.device_token.reset(); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        ready_device(h, false);
        c.change(h);
        upkeep(h, true, true);
        EXPECT_EQ(h.controller->read_state()->stored.relaunch_notice_acked, c.acknowledged);
        // The acknowledgement is also saved to the stored state on disk, not only held in memory.
        EXPECT_EQ(load_stored_state(h.dir.path()).relaunch_notice_acked, c.acknowledged);
        // No row starts a tunnel, although consent and force are both given.
        EXPECT_EQ(h.tunnel->starts(), 0);
    }
}

TEST(Upkeep, WithoutRelaunchAllowedTicksNeverLookAtARunningSession) {
    ControllerHarness h;
    ready_device(h, false);
    upkeep(h, false, true);
    auto broken = usable_tunnel_status();
    broken.ready = false;
    h.tunnel->set_status(broken);
    // 120 s is past the whole-minute rule, yet the tick neither checks the broken status nor stops
    // the session.
    h.clock->advance(120s);
    upkeep(h);
    EXPECT_EQ(h.tunnel->sessions->checks, 1);
    EXPECT_EQ(h.tunnel->sessions->stops, 0);
    EXPECT_TRUE(h.slot_holds_session());
    // A policy that forbids relaunching counts as not allowed, too.
    h.controller->write_state()->stored.relaunch_notice_acked = true;
    auto policy = policy_answer();
    // Acknowledged now, but a policy in maintenance mode also counts as relaunching not allowed,
    // so the session is still left alone.
    policy.maintenance_mode = true;
    h.controller->write_state()->policy = policy;
    upkeep(h);
    EXPECT_EQ(h.tunnel->sessions->stops, 0);
}

TEST(Upkeep, AVerifiedSessionUnderACancelledTokenIsStopped) {
    ControllerHarness h;
    ready_device(h);
    // The check hangs, so the cancel below lands while ensure_connection is still working with a
    // started session.
    h.tunnel->script_checks({TunnelReply::hang});
    auto run = h.spawn(ensure_connection(*h.controller, false, false));
    ASSERT_TRUE(h.tunnel->sessions->await([](const auto& r) { return r.hanging == 1; }));
    h.controller->cancel_current_operation();
    // The check answers only after the cancel. The session it verifies is then stopped and
    // relay_verified is reset to unknown instead of true.
    h.tunnel->sessions->finish();
    (void)run.get();
    EXPECT_EQ(h.tunnel->sessions->stops, 1);
    EXPECT_FALSE(h.slot_holds_session());
    EXPECT_EQ(h.controller->read_state()->relay_verified, std::nullopt);
}

TEST(Upkeep, TheSlotIsFreeWhileTheDiscordSetupRuns) {
    ControllerHarness h;
    ready_device(h);
    auto gate = std::make_shared<Gate>();
    auto looks = std::make_shared<std::atomic<int>>(0);
    // The assessment looks first; the setup's own look waits at the gate.
    h.platform->on_call = [gate, looks](std::string_view call) {
        if (call == "discord_processes" && ++*looks == 2) gate->pass();
    };
    auto run = h.spawn(ensure_connection(*h.controller, false, false));
    gate->wait_reached();
    // The status query completes while the setup is parked, so the session slot is not held across
    // the setup.
    EXPECT_TRUE(h.run(query_tunnel_status(*h.controller)));
    gate->open();
    (void)run.get();
    EXPECT_EQ(h.tunnel->starts(), 1);
}

// --- a start that hangs ---

struct HangingStart {
    // Builds a run whose tunnel start hangs and returns only once that start is in flight and the
    // watcher is parked on the clock.
    explicit HangingStart(ControllerHarness& h, bool ignores_abort = false) : h(h) {
        ready_device(h);
        // ignores_abort makes the scripted start keep hanging even after it is aborted.
        h.tunnel->script_starts({TunnelReply::hang, {}, ignores_abort});
        run.emplace(h.spawn(ensure_connection(*h.controller, false, false)));
        // The start hangs and the watcher waits for its first look.
        if (!h.tunnel->sessions->await([](const auto& r) { return r.hanging == 1; }) ||
            !h.waits->wait_for_waiters(1, 60s)) {
            // Throwing fails the test at once rather than leaving later waits to stall.
            throw std::runtime_error("the start never began");
        }
    }
    ControllerHarness& h;
    // The spawned ensure_connection; optional because it is created in the constructor body after
    // the harness is prepared.
    std::optional<std::future<DesktopSnapshot>> run;
};

TEST(UpkeepStart, AbandonedWithinOneWatchPeriodAfterSignOutOrQuit) {
    // Quitting sets closing and signing out cancels the token; both must abandon the hanging start
    // in the same way.
    for (const bool quitting : {false, true}) {
        SCOPED_TRACE(quitting ? "quit" : "sign-out");
        ControllerHarness h;
        HangingStart start{h};
        if (quitting) {
            h.controller->closing = true;
        } else {
            h.controller->cancel_current_operation();
        }
        // The watcher looks every 100 ms of manual time: at 99 ms the run is still going, and at
        // 100 ms it is abandoned.
        h.clock->advance(99ms);
        EXPECT_FALSE(ControllerHarness::finished(*start.run));
        h.clock->advance(1ms);
        (void)start.run->get();
        // The start was aborted: it unwound and yielded nothing.
        ASSERT_TRUE(h.tunnel->sessions->await([](const auto& r) { return r.hanging == 0; }));
        EXPECT_FALSE(h.slot_holds_session());
        // No release: the aborted start unwound without producing a session.
        EXPECT_EQ(h.tunnel->sessions->releases, 0);
        // An abandon is not a failure, so ticks are not blocked afterwards.
        EXPECT_FALSE(h.controller->tunnel_retry_blocked);
    }
}

TEST(UpkeepStart, ASessionThatArrivesAfterTheAbandonIsReleasedNeverStored) {
    ControllerHarness h;
    HangingStart start{h, true};
    h.controller->cancel_current_operation();
    h.clock->advance(100ms);
    (void)start.run->get();
    // This start ignores the abort, so it is still hanging after the run returned.
    EXPECT_EQ(h.tunnel->sessions->hanging, 1);
    h.tunnel->sessions->finish();
    // The late session is released without being stopped or checked, and the slot stays empty.
    ASSERT_TRUE(h.tunnel->sessions->await([](const auto& r) { return r.releases == 1; }));
    EXPECT_FALSE(h.slot_holds_session());
    EXPECT_EQ(h.tunnel->sessions->stops, 0);
    EXPECT_EQ(h.tunnel->sessions->checks, 0);
}

TEST(UpkeepStart, SnapshotsAreNotHeldUpAndShowTheRepairTextsOnlyWhileConnecting) {
    ControllerHarness h;
    HangingStart start{h};
    // While the start hangs, the snapshot is served at once and shows the connecting texts of the
    // network setup.
    auto snapshot = h.controller->current_snapshot();
    EXPECT_EQ(snapshot.status, DesktopStatus::connecting);
    EXPECT_EQ(snapshot.status_label, "Configurando conexão");
    EXPECT_EQ(snapshot.status_detail, "Autorize a configuração de rede quando solicitado.");
    EXPECT_FALSE(snapshot.healthy);

    const auto progress = h.tunnel->last_progress();
    // The progress callback handed to the tunnel client switches to the repair texts and back.
    progress(true);
    snapshot = h.controller->current_snapshot();
    EXPECT_EQ(snapshot.status_label, "Reparando conexão");
    EXPECT_EQ(snapshot.status_detail, "Reparando o componente de rede automaticamente…");
    progress(false);
    EXPECT_EQ(h.controller->current_snapshot().status_label, "Configurando conexão");

    h.controller->write_state()->set_status(DesktopStatus::configured, "Discord configurado", "Pronto.");
    // Once the status is no longer connecting, a progress report does not override it.
    progress(true);
    EXPECT_EQ(h.controller->current_snapshot().status_label, "Discord configurado");

    h.tunnel->sessions->finish();
    (void)start.run->get();
    EXPECT_TRUE(h.slot_holds_session());
}

TEST(UpkeepStart, StopTunnelAndQueryWaitForTheStartThatHoldsTheSlot) {
    ControllerHarness h;
    HangingStart start{h};
    // Unlike the setup phase, a running start holds the slot, so the query waits behind it.
    auto query = h.spawn(query_tunnel_status(*h.controller));
    h.clock->advance(1s);
    ASSERT_TRUE(h.waits->wait_for_waiters(1, 60s));
    EXPECT_FALSE(ControllerHarness::finished(query));
    h.tunnel->sessions->finish();
    // The query succeeds only after the start finishes and leaves the slot.
    EXPECT_TRUE(query.get());
    (void)start.run->get();
}

// --- the failure report outside the upkeep ---

TEST(TunnelFailureReport, TheUpdateGateOrAMissingTokenOnlyBlock) {
    ControllerHarness h;
    ready_device(h);
    // The same update-required policy that shows update_available in the upkeep tests.
    h.controller->write_state()->policy = policy_answer("2.0.0", "2.0.0");
    report_tunnel_failure(*h.controller, TunnelError::of(TunnelFailureKind::network));
    EXPECT_TRUE(h.controller->tunnel_retry_blocked);
    // Under the update gate, the failure only blocks ticks: the status stays update_available and
    // no report file is written.
    EXPECT_EQ(h.controller->current_status(), DesktopStatus::update_available);
    EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "network-failure.json"));

    h.controller->tunnel_retry_blocked = false;
    h.controller->write_state()->policy.reset();
    // Without a device token, the failure again only blocks: the snapshot does not change and no
    // file appears.
    h.controller->write_state()->secrets.device_token.reset();
    const auto before = h.controller->current_snapshot();
    report_tunnel_failure(*h.controller, TunnelError::of(TunnelFailureKind::network));
    EXPECT_TRUE(h.controller->tunnel_retry_blocked);
    EXPECT_EQ(h.controller->current_snapshot(), before);
    EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "network-failure.json"));
}

TEST(TunnelFailureReport, ASecondFailureReplacesTheReport) {
    ControllerHarness h;
    ready_device(h);
    report_tunnel_failure(*h.controller, TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_verify).with_native_code(226));
    EXPECT_EQ(h.controller->read_state()->error_code, "tunnel_engine_blocked");
    const auto second = TunnelError::of(TunnelFailureKind::startup_timeout);
    report_tunnel_failure(*h.controller, second);
    // The report file holds only the second failure, and the error code follows it.
    EXPECT_EQ(read_file(h.dir.path() / "network-failure.json"), network_failure_report(second, "1.0.0"));
    EXPECT_EQ(h.controller->read_state()->error_code, "tunnel_start_timeout");
}

// --- the compatibility check ---

TEST(CompatibilityCheck, ADeviceWithoutTokenShowsTheCheckThenItsSummary) {
    ControllerHarness h;
    h.platform->compatibility_gate = std::make_shared<Gate>();
    h.platform->report.summary = "Discord encontrado.";
    // A device without token: the check status is shown while the platform call is parked at the
    // gate.
    auto check = h.spawn(check_compatibility(*h.controller));
    h.platform->compatibility_gate->wait_reached();
    auto during = h.controller->current_snapshot();
    EXPECT_EQ(during.status, DesktopStatus::checking_compatibility);
    EXPECT_EQ(during.status_label, "Verificando compatibilidade");
    EXPECT_EQ(during.status_detail, "Inspecionando a instalação local do Discord...");
    h.platform->compatibility_gate->open();
    const auto answer = check.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, DesktopStatus::not_activated);
    EXPECT_EQ(answer->status_label, "Não ativado");
    // Afterwards the status is not activated again, with the platform report's summary as its
    // detail.
    EXPECT_EQ(answer->status_detail, "Discord encontrado.");
    EXPECT_EQ(h.controller->read_state()->compatibility, h.platform->report);
}

TEST(CompatibilityCheck, AnActivatedDeviceKeepsItsStatusAndAFailedTaskLeavesTheCheck) {
    ControllerHarness h;
    h.activate();
    // An activated device's status survives the check; only the stored compatibility report
    // changes.
    h.controller->write_state()->set_status(DesktopStatus::configured, "Discord configurado", "Pronto.");
    h.platform->report.issues = {"algo"};
    const auto answer = h.run(check_compatibility(*h.controller));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, DesktopStatus::configured);
    EXPECT_EQ(h.controller->read_state()->compatibility.issues, std::vector<std::string>{"algo"});

    ControllerHarness fresh;
    fresh.platform->compatibility_throws = true;
    const auto failed = fresh.run(command_check_compatibility(fresh.runtime, fresh.shell));
    // The command form of a failing check returns the task error and leaves the checking status
    // set.
    EXPECT_EQ(failed, SnapshotAnswer(std::unexpect, "task did not complete"));
    EXPECT_EQ(fresh.controller->current_status(), DesktopStatus::checking_compatibility);
    // A failed check emits no events to the shell.
    EXPECT_TRUE(fresh.shell->events().empty());
}

// --- the runtime task ---

struct RuntimeRun {
    explicit RuntimeRun(ControllerHarness& h) : h(h) {
        RuntimeObserver observer;
        // Records each tick as its offset from the run's start, under the mutex, since the task
        // calls it from another thread.
        observer.tick = [this](Instant taken) {
            std::lock_guard lock{mutex};
            ticks.push_back(taken - start);
        };
        // Collects each error the runtime logs.
        auto log = [this](std::string_view error) {
            std::lock_guard lock{mutex};
            logged.emplace_back(error);
        };
        // Spawns the runtime task at construction; the test then drives it only through the manual
        // clock.
        task.emplace(h.spawn(run_desktop_runtime(h.runtime, h.shell, std::move(log), std::move(observer))));
    }
    // Waits until the task is parked for the tick due `after` the start.
    void parked_until(std::chrono::milliseconds after) {
        // Throws if no task parks on that deadline, instead of hanging the test.
        if (!h.waits->wait_for_deadline(start + after, 60s)) throw std::runtime_error("the tick never came");
    }
    std::vector<std::chrono::nanoseconds> taken() {
        std::lock_guard lock{mutex};
        return ticks;
    }

    ControllerHarness& h;
    // Initialised from the clock after the harness it refers to, since h is declared first.
    const Instant start = h.clock->now();
    std::mutex mutex;
    std::vector<std::chrono::nanoseconds> ticks;
    std::vector<std::string> logged;
    // Held so the spawned task's future lives as long as the fixture.
    std::optional<std::future<void>> task;
};

TEST(RuntimeTask, AFailedStartUpIsLoggedOnceAndTheFirstTickRunsAtOnce) {
    ControllerHarness h;
    h.platform->compatibility_throws = true;
    RuntimeRun run{h};
    run.parked_until(4s);
    // The failed start-up is logged, and the first tick still runs at once, at offset 0.
    EXPECT_EQ(run.taken(), std::vector<std::chrono::nanoseconds>{0s});
    EXPECT_EQ(run.logged, std::vector<std::string>{"task did not complete"});
    h.clock->advance(4s);
    run.parked_until(8s);
    EXPECT_EQ(run.taken(), (std::vector<std::chrono::nanoseconds>{0s, 4s}));
    // Later ticks do not log the start-up failure again.
    EXPECT_EQ(run.logged.size(), 1U);
    EXPECT_EQ(h.tunnel->starts(), 0);
}

TEST(RuntimeTask, ALongUpkeepDelaysTheNextTickWithoutABurst) {
    ControllerHarness h;
    RuntimeRun run{h};
    // The first tick at 0 s has run and the task waits for 4 s.
    run.parked_until(4s);
    // The device becomes ready; the next tick's start hangs for 25 s.
    ready_device(h);
    h.tunnel->script_starts({TunnelReply::hang});
    h.clock->advance(4s);
    ASSERT_TRUE(h.tunnel->sessions->await([](const auto& r) { return r.hanging == 1; }));
    // The 4 s tick hangs in the start until 29 s, so the 8 s deadline passes meanwhile.
    h.clock->advance(25s);
    h.tunnel->sessions->finish();
    run.parked_until(33s);
    // Only one late tick runs, at 29 s, and the next is due at 33 s, one period after it, with no
    // burst for the missed deadlines.
    EXPECT_EQ(run.taken(), (std::vector<std::chrono::nanoseconds>{0s, 4s, 29s}));
    // The published snapshot is the tick's.
    EXPECT_NE(h.shell->tray_texts(), std::vector<std::string>{});
    // The snapshot published after the tick matches the controller's current one, and tray texts
    // were set.
    EXPECT_EQ(h.runtime->last_published, h.controller->current_snapshot());
    h.clock->advance(4s);
    run.parked_until(37s);
    // Back on the regular 4 s period after the late tick.
    EXPECT_EQ(run.taken(), (std::vector<std::chrono::nanoseconds>{0s, 4s, 29s, 33s}));
}

}  // namespace
}  // namespace korvelant::runtime::controller_test
