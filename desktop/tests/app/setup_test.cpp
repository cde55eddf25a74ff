// The setup hook, the tray's handlers and the way a snapshot reaches the page and the tray.

#include <thread>

#include "shell_fixture.hpp"
#include "korvelant/desktop/app/setup.hpp"
#include "korvelant/runtime/controller/publication.hpp"

namespace korvelant::desktop::testing {
namespace {

using runtime::controller_test::policy_answer;

// The tray is built with the not-activated label before the first snapshot. That snapshot carries
// the same label, so the page gets its event but the tray text is not rewritten.
TEST(SetupApp, BuildsTheTrayWithTheStartingLabelThenStartsTheController) {
    ShellFixture f;
    CapturedLog log;
    f.harness.service->answer_policy(policy_answer());
    setup_app(f.app, f.harness.controller, f.async);
    ASSERT_NE(f.app->tray_status(), nullptr);
    EXPECT_EQ(f.app->tray_status()->text, "korvelant — Não ativado");
    // The first snapshot always reaches the panel, even when it equals the starting state.
    f.drain_until([&] { return !f.facilities.entries("event korvelant://snapshot").empty(); });
    EXPECT_EQ(f.facilities.entries("build tray"), std::vector<std::string>{"build tray korvelant — Não ativado"});
    // The trailing space matches only set_tray_status_text entries ("tray …"), not "build tray …".
    EXPECT_TRUE(f.facilities.entries("tray ").empty()) << "the same label is not written again";
    EXPECT_TRUE(log.lines().empty());
}

TEST(SetupApp, WithoutATrayLogsOnceAndStillStartsTheController) {
    ShellFixture f;
    CapturedLog log;
    // build_tray fails with this text. The shell logs one warning, keeps no tray status, and the
    // controller still publishes to the page.
    f.facilities.tray_failure = "no session bus: Cannot autolaunch D-Bus without X11 $DISPLAY";
    setup_app(f.app, f.harness.controller, f.async);
    EXPECT_EQ(f.app->tray_status(), nullptr);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"warning system tray unavailable; running with window only "
                                       "error=no session bus: Cannot autolaunch D-Bus without X11 $DISPLAY"});
    f.drain_until([&] { return !f.facilities.entries("event korvelant://snapshot").empty(); });
    EXPECT_TRUE(f.facilities.entries("tray ").empty());
}

TEST(TrayMenu, OpenAndQuitShowTheWindowAndQuitAlsoAsksThePanelToOpenItsExitView) {
    struct Case {
        std::string item;
        bool show_fails;
        std::vector<std::string> log;
        std::uint8_t after;
    };
    // Each case lists the full expected request log and the startup_reveal value afterwards. A
    // failing show stops the focus request and leaves the reveal unset, yet quit still sends
    // open-quit. The status item and an unknown label do nothing.
    const Case cases[] = {
        {"tray_open", false, {"unminimize main", "show main", "focus main"}, k_revealed},
        {"tray_open", true, {"unminimize main", "show main"}, k_not_revealed},
        {"tray_quit",
         false,
         {"unminimize main", "show main", "focus main", "event korvelant://open-quit null"},
         k_revealed},
        {"tray_quit", true, {"unminimize main", "show main", "event korvelant://open-quit null"}, k_not_revealed},
        {"tray_status", false, {}, k_not_revealed},
        {"Abrir painel", false, {}, k_not_revealed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item + (c.show_fails ? ", show fails" : ""));
        // A fresh fixture for each case keeps one case's log and reveal state out of the next.
        ShellFixture f;
        if (c.show_fails) f.facilities.failing.insert("show main");
        handle_tray_menu_event(f.app, c.item);
        f.drain();
        EXPECT_EQ(f.facilities.log(), c.log);
        EXPECT_EQ(f.app->startup_reveal()->load(), c.after);
    }
}

TEST(TrayMenu, CheckConnectionChecksAndPublishesWhatItFound) {
    ShellFixture f;
    // With an activation and a route in place, the check starts the tunnel once and runs one
    // session check before the snapshot is published.
    f.harness.activate_with_route();
    handle_tray_menu_event(f.app, "tray_check");
    f.drain_until([&] { return !f.facilities.entries("event korvelant://snapshot").empty(); });
    EXPECT_EQ(f.harness.tunnel->starts(), 1);
    EXPECT_EQ(f.harness.tunnel->sessions->checks, 1);
}

TEST(TrayIcon, OnlyTheReleaseOfALeftClickOpensThePanel) {
    using Kind = TrayIconEvent::Kind;
    struct Case {
        TrayIconEvent event;
        bool opens;
    };
    // Only a click with the left button and the third field true opens the window. A right or
    // middle click, a double click and a move with the same flag do not.
    const Case cases[] = {
        {{Kind::click, MouseButton::left, true}, true},         {{Kind::click, MouseButton::left, false}, false},
        {{Kind::click, MouseButton::right, true}, false},       {{Kind::click, MouseButton::middle, true}, false},
        {{Kind::double_click, MouseButton::left, true}, false}, {{Kind::move, MouseButton::left, true}, false},
    };
    for (const auto& c : cases) {
        ShellFixture f;
        handle_tray_icon_event(f.app, c.event);
        EXPECT_EQ(!f.facilities.entries("show main").empty(), c.opens);
    }
}

// The command's snapshot event and its answer both wait in the GUI queue. After the drain, the
// event comes first, so the page sees the new state before the answer.
TEST(Publication, ASynchronousCommandsEventReachesThePageBeforeItsAnswer) {
    ShellFixture f;
    f.app->register_tray_status("korvelant — Não ativado");
    CommandMessage message{"cancel_pairing", parse("{}"), "main", [&](CommandAnswer) { f.facilities.note("answer"); }};
    ASSERT_TRUE(invoke_handler(f.app, message));
    EXPECT_TRUE(f.facilities.log().empty()) << "nothing is delivered inside the command";
    f.drain();
    const auto log = f.facilities.log();
    ASSERT_EQ(log.size(), 2U);
    EXPECT_TRUE(log[0].starts_with("event korvelant://snapshot {"));
    EXPECT_EQ(log[1], "answer");
}

// The tray status text is updated at once from the worker. The tray write and the page event are
// only queued, and they arrive, in that order, when the test's thread drains.
TEST(Publication, AWorkersPublicationReturnsWhileTheGuiThreadIsBusy) {
    ShellFixture f;
    f.app->register_tray_status("korvelant — Não ativado");
    auto snapshot = f.harness.controller->current_snapshot();
    snapshot.status_label = "Conectando";
    // The test's thread is the GUI thread and drains nothing meanwhile; the worker must not wait.
    std::thread worker{[&] { runtime::publish_snapshot(*f.harness.runtime, *f.app, snapshot); }};
    worker.join();
    EXPECT_EQ(f.app->tray_status()->text, "korvelant — Conectando");
    EXPECT_TRUE(f.facilities.log().empty());
    f.drain();
    ASSERT_EQ(f.facilities.log().size(), 2U);
    EXPECT_EQ(f.facilities.log()[0], "tray korvelant — Conectando");
    EXPECT_TRUE(f.facilities.log()[1].starts_with("event korvelant://snapshot {"));
}

// A payload with a stray byte, a name with a space in place of "://", and an empty name are
// rejected by emit_event and never queued. Only the valid event reaches the log, at the drain.
TEST(Publication, EventsThatCannotCrossToThePageAreRefusedHere) {
    ShellFixture f;
    EXPECT_FALSE(f.app->emit_event("korvelant://snapshot", "{\"a\":\"\xff\"}"));
    EXPECT_FALSE(f.app->emit_event("korvelant snapshot", "null"));
    EXPECT_FALSE(f.app->emit_event("", "null"));
    EXPECT_TRUE(f.app->emit_event("korvelant://open-quit", "null"));
    f.drain();
    EXPECT_EQ(f.facilities.log(), std::vector<std::string>{"event korvelant://open-quit null"});
}

// The exit is queued behind the open-quit event already waiting. run_on_gui is refused at once,
// yet an event emitted afterwards is still queued and delivered after "quit 0".
TEST(Exit, IsQueuedBehindEarlierAnswersAndRefusesNewGuiTasks) {
    ShellFixture f;
    (void)f.app->emit_event("korvelant://open-quit", "null");
    f.app->request_exit(0);
    EXPECT_FALSE(f.queue.run_on_gui([] {}));
    (void)f.app->emit_event("korvelant://snapshot", "{}");  // still delivered
    f.drain();
    EXPECT_EQ(f.facilities.log(), (std::vector<std::string>{"event korvelant://open-quit null", "quit 0",
                                                            "event korvelant://snapshot {}"}));
}

}  // namespace
}  // namespace korvelant::desktop::testing
