// StartupReveal, the page-load and close hooks, a second start and frontend_ready.

#include "shell_fixture.hpp"
#include "korvelant/desktop/app/window_lifecycle.hpp"

namespace korvelant::desktop::testing {
namespace {

using Requests = std::vector<std::string>;

// Keeps only the window requests from the fake's log, in order. Entries starting with "event" or
// "tray" are dropped, so the expectations below compare only show, focus, hide and unminimize
// requests.
Requests requests(FakeFacilities& facilities) {
    Requests found;
    for (auto& entry : facilities.log()) {
        if (!entry.starts_with("event") && !entry.starts_with("tray")) found.push_back(entry);
    }
    return found;
}

// Each case starts from a fresh fixture, optionally without any window and with one request set to
// fail, and stores `before` directly into the reveal mark. It then checks three things: the
// returned outcome, the mark afterwards and the window requests sent. The table shows the rules.
// Only a not-revealed mark is claimed. A failed show gives the claim back. A failed focus still
// counts as revealed and succeeds. A mark already revealing or revealed sends nothing and answers
// success.
TEST(RevealStartupWindow, ClaimsOnceAndGivesTheClaimBackOnFailure) {
    struct Case {
        std::string_view name;
        bool window = true;
        std::string failing;
        std::uint8_t before = k_not_revealed;
        std::expected<void, std::string> outcome;
        std::uint8_t after;
        Requests sent;
    };
    const Case cases[] = {
        {"shown and focused", true, "", k_not_revealed, {}, k_revealed, {"show main", "focus main"}},
        {"no window",
         false,
         "",
         k_not_revealed,
         std::unexpected("A janela ainda não está pronta."),
         k_not_revealed,
         {}},
        {"show fails",
         true,
         "show main",
         k_not_revealed,
         std::unexpected("Não foi possível abrir a janela."),
         k_not_revealed,
         {"show main"}},
        {"focus fails", true, "focus main", k_not_revealed, {}, k_revealed, {"show main", "focus main"}},
        {"already revealing", true, "", k_revealing, {}, k_revealing, {}},
        {"already revealed", true, "", k_revealed, {}, k_revealed, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellFixture f;
        if (!c.window) f.facilities.windows.clear();
        if (!c.failing.empty()) f.facilities.failing.insert(c.failing);
        // Sets the mark by hand to put the reveal in the state a concurrent start or an earlier
        // reveal would leave.
        f.app->startup_reveal()->store(c.before);
        EXPECT_EQ(reveal_startup_window(*f.app), c.outcome);
        EXPECT_EQ(f.app->startup_reveal()->load(), c.after);
        // No case expects "unminimize main", unlike the second-instance cases further down.
        EXPECT_EQ(requests(f.facilities), c.sent) << "the reveal never unminimizes";
    }
    // A fixture whose app has no reveal mark registered answers the same not-ready error as a
    // missing window.
    ShellFixture unregistered{{.startup_reveal = false, .runtime_state = true}};
    EXPECT_EQ(reveal_startup_window(*unregistered.app),
              std::unexpected(std::string{"A janela ainda não está pronta."}));
}

// A revealed mark written while the reveal holds its claim must not be overwritten when the claim
// ends. That holds both when the show fails and the claim would be given back, and when the show
// succeeds.
TEST(RevealStartupWindow, ARevealedMarkStoredMeanwhileSurvivesBothEndings) {
    for (const bool show_fails : {false, true}) {
        SCOPED_TRACE(show_fails ? "show fails" : "show succeeds");
        ShellFixture f;
        if (show_fails) f.facilities.failing.insert("show main");
        // A second start stores 2 while the reveal holds its claim.
        f.facilities.during_request = [&](std::string_view, WindowRequest request) {
            // The hook fires while the show request is in flight, which is between the claim and
            // its release.
            if (request == WindowRequest::show) f.app->startup_reveal()->store(k_revealed);
        };
        (void)reveal_startup_window(*f.app);
        EXPECT_EQ(f.app->startup_reveal()->load(), k_revealed);
    }
}

// Only a finished load of "main" reveals. A started event and another label's finish send nothing.
// A second finish finds the mark already revealed, so the requests appear once.
TEST(PageLoadHook, RevealsMainOnceWhenItsPageFinished) {
    ShellFixture f;
    CapturedLog log;
    handle_page_load(*f.app, "main", PageLoadEvent::started);
    handle_page_load(*f.app, "other", PageLoadEvent::finished);
    EXPECT_TRUE(requests(f.facilities).empty());
    handle_page_load(*f.app, "main", PageLoadEvent::finished);
    // The mark is revealed by now, so this finish adds no request.
    handle_page_load(*f.app, "main", PageLoadEvent::finished);  // a reload
    EXPECT_EQ(requests(f.facilities), (Requests{"show main", "focus main"}));
    EXPECT_TRUE(log.lines().empty());
}

// After the failed show, the mark is back at not revealed, so the second finish tries again. That
// attempt fails earlier, because the GUI queue refuses the task, and is logged under a different
// message.
TEST(PageLoadHook, LogsAShowThatFailsAndATaskThatIsRefused) {
    ShellFixture f;
    CapturedLog log;
    f.facilities.failing.insert("show main");
    handle_page_load(*f.app, "main", PageLoadEvent::finished);
    f.queue.refuse_new_tasks();
    handle_page_load(*f.app, "main", PageLoadEvent::finished);
    const std::vector<std::string> logged{
        "error could not show the loaded desktop window error=Não foi possível abrir a janela.",
        "error could not schedule the loaded desktop window error=the application is exiting; the task was not run",
    };
    EXPECT_EQ(log.lines(), logged);
    EXPECT_EQ(f.app->startup_reveal()->load(), k_not_revealed);
}

// Closing any window is answered true and hides it. Only closing "main" sets the mark to revealed,
// even before any reveal and even when the hide fails.
TEST(CloseHook, HidesEveryWindowAndEndsTheAutomaticRevealOnlyForMain) {
    ShellFixture f;
    f.facilities.windows.insert("other");
    EXPECT_TRUE(handle_close_request(*f.app, "other"));
    EXPECT_EQ(f.app->startup_reveal()->load(), k_not_revealed);
    f.facilities.failing.insert("hide main");
    EXPECT_TRUE(handle_close_request(*f.app, "main"));
    EXPECT_EQ(f.app->startup_reveal()->load(), k_revealed) << "also before any reveal, and when hiding fails";
    EXPECT_EQ(requests(f.facilities), (Requests{"hide other", "hide main"}));
    // The page loading afterwards leaves the window hidden.
    f.facilities.clear_log();
    // The mark is already revealed, so the automatic reveal on page load is skipped.
    handle_page_load(*f.app, "main", PageLoadEvent::finished);
    EXPECT_TRUE(requests(f.facilities).empty());
}

// A second start sends unminimize, show and focus. A failing unminimize does not stop the rest. A
// failing show stops before focus and leaves the mark at not revealed. Without a window, nothing
// is sent.
TEST(SecondInstance, ShowsTheWindowAndMarksItRevealedOnlyWhenShown) {
    struct Case {
        std::string_view name;
        bool window;
        std::string failing;
        Requests sent;
        std::uint8_t after;
    };
    const Case cases[] = {
        {"shown", true, "", {"unminimize main", "show main", "focus main"}, k_revealed},
        {"unminimize fails", true, "unminimize main", {"unminimize main", "show main", "focus main"}, k_revealed},
        {"show fails", true, "show main", {"unminimize main", "show main"}, k_not_revealed},
        {"no window", false, "", {}, k_not_revealed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellFixture f;
        if (!c.window) f.facilities.windows.clear();
        if (!c.failing.empty()) f.facilities.failing.insert(c.failing);
        handle_second_instance(*f.app);
        EXPECT_EQ(requests(f.facilities), c.sent);
        EXPECT_EQ(f.app->startup_reveal()->load(), c.after);
    }
}

// The command runs the reveal through the GUI queue and answers JSON null on success or the error
// text otherwise. A call from a window other than "main" is refused before any request. A refused
// queue task reports the same text as a failed show.
TEST(FrontendReady, RevealsThroughTheGuiThreadAndAnswersItsOutcome) {
    {
        ShellFixture f;
        EXPECT_EQ(f.call("frontend_ready"), CommandAnswer{"null"});
        EXPECT_EQ(f.app->startup_reveal()->load(), k_revealed);
        EXPECT_EQ(f.call("frontend_ready"), CommandAnswer{"null"}) << "a repeated call changes nothing";
        EXPECT_EQ(requests(f.facilities), (Requests{"show main", "focus main"}));
    }
    {
        ShellFixture f;
        f.facilities.windows.clear();
        EXPECT_EQ(f.call("frontend_ready"), CommandAnswer(std::unexpect, "A janela ainda não está pronta."));
        EXPECT_EQ(f.app->startup_reveal()->load(), k_not_revealed);
    }
    {
        ShellFixture f;
        EXPECT_EQ(f.call("frontend_ready", "{}", "other"),
                  CommandAnswer(std::unexpect, "Janela de inicialização inválida."));
        EXPECT_TRUE(requests(f.facilities).empty());
    }
    {
        ShellFixture f;
        f.queue.refuse_new_tasks();
        EXPECT_EQ(f.call("frontend_ready"), CommandAnswer(std::unexpect, "Não foi possível abrir a janela."));
        EXPECT_EQ(f.app->startup_reveal()->load(), k_not_revealed);
    }
}

}  // namespace
}  // namespace korvelant::desktop::testing
