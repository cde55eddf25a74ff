#include <gtest/gtest.h>

#include "controller_harness.hpp"
#include "korvelant/runtime/controller/session_slot.hpp"

namespace korvelant::runtime::controller_test {
namespace {

// --- publication -----------------------------------------------------------------------------------

TEST(Publication, SameValueTwiceSendsOneEventAndTheInitialLabelNoTrayText) {
    ControllerHarness h;
    const auto snapshot = h.controller->current_snapshot();
    publish_snapshot(*h.runtime, *h.shell, snapshot);
    publish_snapshot(*h.runtime, *h.shell, snapshot);
    ASSERT_EQ(h.shell->events().size(), 1u);
    EXPECT_EQ(h.shell->events()[0].name, "korvelant://snapshot");
    EXPECT_EQ(h.shell->events()[0].payload, to_json(snapshot));
    // The tray was built with "korvelant — Não ativado".
    EXPECT_TRUE(h.shell->tray_texts().empty());
}

TEST(Publication, DetailAloneSendsAnEventButLeavesTheTray) {
    ControllerHarness h;
    auto snapshot = h.controller->current_snapshot();
    snapshot.status_label = "Aguardando ativação";
    publish_snapshot(*h.runtime, *h.shell, snapshot);
    snapshot.status_detail = "Outra frase.";
    publish_snapshot(*h.runtime, *h.shell, snapshot);
    EXPECT_EQ(h.shell->events().size(), 2u);
    EXPECT_EQ(h.shell->tray_texts(), std::vector<std::string>{"korvelant — Aguardando ativação"});
}

TEST(Publication, FailedEmissionStillCountsAsSent) {
    ControllerHarness h;
    const auto snapshot = h.controller->current_snapshot();
    h.shell->emit_error = "no web view";
    publish_snapshot(*h.runtime, *h.shell, snapshot);
    h.shell->emit_error.reset();
    publish_snapshot(*h.runtime, *h.shell, snapshot);
    EXPECT_TRUE(h.shell->events().empty());
    EXPECT_EQ(h.runtime->last_published, snapshot);
}

TEST(Publication, WithoutATrayEventsStillGo) {
    ControllerHarness h;
    h.shell->has_tray = false;
    auto snapshot = h.controller->current_snapshot();
    snapshot.status_label = "Outro";
    publish_snapshot(*h.runtime, *h.shell, snapshot);
    EXPECT_EQ(h.shell->events().size(), 1u);
    EXPECT_TRUE(h.shell->tray_texts().empty());
}

TEST(Publication, KnownServerTimeMakesEverySnapshotNew) {
    ControllerHarness h;
    h.set_server_date(k_server_date);
    publish_snapshot(*h.runtime, *h.shell, h.controller->current_snapshot());
    h.clock->advance(1ns);
    publish_snapshot(*h.runtime, *h.shell, h.controller->current_snapshot());
    EXPECT_EQ(h.shell->events().size(), 2u);
}

TEST(Publication, CommandsPublishOnlyOnSuccessAndGetSnapshotNever) {
    ControllerHarness h;
    h.service->answer_start(std::unexpected(ApiError::transport("reset")));
    EXPECT_FALSE(h.run(command_start_pairing(h.runtime, h.shell)));
    EXPECT_EQ(command_get_snapshot(*h.runtime).error_code, "api_unreachable");
    EXPECT_TRUE(h.shell->events().empty());
    // The next successful command carries the failure's trace along.
    const auto snapshot = command_cancel_pairing(*h.runtime, *h.shell);
    EXPECT_EQ(h.shell->events().size(), 1u);
    EXPECT_EQ(snapshot.error_code, std::nullopt);
}

// --- the session slot ------------------------------------------------------------------------------

TEST(SessionSlot, StopWithAnEmptySlotReturnsAtOnce) {
    ControllerHarness h;
    h.run(stop_tunnel(*h.controller));
    EXPECT_FALSE(h.run(query_tunnel_status(*h.controller)));
}

TEST(SessionSlot, StopFreesTheSlotBeforeItWaitsForTheSession) {
    ControllerHarness h;
    auto session = h.put_session();
    bool slot_free = false;
    session->on_stop = [&] { slot_free = h.controller->tunnel_session.try_lock().has_value(); };
    h.run(stop_tunnel(*h.controller));
    EXPECT_EQ(session->stops, 1);
    EXPECT_TRUE(slot_free);
    EXPECT_FALSE(h.slot_holds_session());
}

TEST(SessionSlot, ConcurrentStopsStopOnce) {
    ControllerHarness h;
    auto session = h.put_session();
    auto first = h.spawn(stop_tunnel(*h.controller));
    auto second = h.spawn(stop_tunnel(*h.controller));
    first.get();
    second.get();
    EXPECT_EQ(session->stops, 1);
}

TEST(SessionSlot, QueryWaitsForTheHolderAndReadsTheStatusItLeaves) {
    struct Case {
        std::string_view name;
        void (*change)(protocol::TunnelStatus&);
        bool usable;
    };
    const Case cases[] = {
        {"ready with a lease expiry", [](protocol::TunnelStatus&) {}, true},
        {"ready without a lease expiry", [](protocol::TunnelStatus& s) { s.lease_expires_at.reset(); }, false},
        {"not ready", [](protocol::TunnelStatus& s) { s.ready = false; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.put_session(protocol::TunnelStatus{});
        // A start or check holds the slot; the query must read what the holder leaves in it.
        auto holder = h.controller->tunnel_session.try_lock();
        ASSERT_TRUE(holder);
        auto query = h.spawn(query_tunnel_status(*h.controller));
        auto status = usable_tunnel_status();
        c.change(status);
        auto record = std::make_shared<FakeSessionRecord>();
        record->status = status;
        **holder = std::make_unique<FakeTunnelSessionHandle>(record);
        EXPECT_FALSE(ControllerHarness::finished(query));
        holder->unlock();
        EXPECT_EQ(query.get(), c.usable);
    }
}

}  // namespace
}  // namespace korvelant::runtime::controller_test
