// The dispatcher: which names it takes, the inputs it gathers and how each command answers.

#include <fcntl.h>
#include <sys/stat.h>

#include "shell_fixture.hpp"
#include "korvelant/desktop/app/dispatcher.hpp"
#include "korvelant/runtime/controller/pairing.hpp"
#include "korvelant/runtime/store/stored_state.hpp"

namespace korvelant::desktop::testing {
namespace {

using runtime::controller_test::start_answer;

// Each of the sixteen names is taken and answers exactly once. The two names that need arguments
// get minimal valid ones, and the service is given a start answer for start_pairing to use.
TEST(Dispatcher, TakesExactlyTheSixteenCommandNames) {
    ShellFixture f;
    const std::vector<std::string> commands{
        "status",
        "get_snapshot",
        "acknowledge_relaunch_notice",
        "set_start_at_login",
        "cancel_pairing",
        "open_portal_url",
        "frontend_ready",
        "check_compatibility",
        "start_pairing",
        "poll_pairing",
        "sign_out",
        "check_connection",
        "configure_discord",
        "get_diagnostics",
        "restore_direct_and_quit",
        "quit_app",
    };
    f.harness.service->answer_start(start_answer());
    for (const auto& name : commands) {
        SCOPED_TRACE(name);
        const std::string args = name == "set_start_at_login" ? R"({"enabled":false})"
                                 : name == "open_portal_url"  ? R"({"target":"help"})"
                                                              : "{}";
        EXPECT_TRUE(f.send(name, args));
        // The count is 1 on every pass, so answers() yields only what arrived since its last call.
        EXPECT_EQ(f.answers().size(), 1U);
    }
}

// For an unknown name, invoke_handler returns false and leaves both the name and the responder in
// the message, so the caller still holds them. Nothing is answered, even after draining.
TEST(Dispatcher, DeclinesEveryOtherNameAndLeavesTheMessage) {
    ShellFixture f;
    for (const std::string name : {"set_automatic", "Status", "get_snapshot ", " status", "", "event.listen"}) {
        SCOPED_TRACE(name);
        bool answered = false;
        CommandMessage message{name, parse("{}"), "main", [&](CommandAnswer) { answered = true; }};
        EXPECT_FALSE(invoke_handler(f.app, message));
        EXPECT_EQ(message.name, name);
        ASSERT_TRUE(message.respond);
        f.drain();
        EXPECT_FALSE(answered);
    }
    EXPECT_EQ(command_not_found("set_automatic"), "command set_automatic not found");
}

// The status answers as a JSON string holding the enum name in quotes. The snapshot answers as the
// controller's current snapshot serialized by runtime::to_json.
TEST(Dispatcher, AnswersStatusAsABareNameAndTheSnapshotAsAnObject) {
    ShellFixture f;
    EXPECT_EQ(f.call("status"), CommandAnswer{R"("not_activated")"});
    f.harness.controller->write_state()->set_status(runtime::DesktopStatus::waiting_for_discord, "Aguardando", "");
    EXPECT_EQ(f.call("status"), CommandAnswer{R"("waiting_for_discord")"});

    const auto snapshot = f.call("get_snapshot");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*snapshot, runtime::to_json(f.harness.controller->current_snapshot()));
    EXPECT_TRUE(f.facilities.entries("event").empty()) << "get_snapshot publishes nothing";
}

// Each case gets a fresh fixture. A refused argument must leave autostart, the opener, the events,
// the stored flag and the config file on disk all untouched.
TEST(Dispatcher, RefusesBadArgumentsBeforeAnythingChanges) {
    struct Case {
        std::string_view name;
        std::string command;
        std::string_view args;
        std::string_view reason;
    };
    // The reason names the argument and the command, then the JSON type found and, for a scalar,
    // its value. A duplicate key is reported as "given twice" and neither value is taken.
    const Case cases[] = {
        {"enabled as a text", "set_start_at_login", R"({"enabled":"true"})",
         "invalid argument `enabled` of command `set_start_at_login`: expected a boolean, found string \"true\""},
        {"enabled missing", "set_start_at_login", R"({"enable":true})",
         "invalid argument `enabled` of command `set_start_at_login`: missing"},
        {"enabled twice", "set_start_at_login", R"({"enabled":true,"enabled":false})",
         "invalid argument `enabled` of command `set_start_at_login`: given twice"},
        {"target as a number", "open_portal_url", R"({"target":5})",
         "invalid argument `target` of command `open_portal_url`: expected a string, found integer `5`"},
        {"target null", "open_portal_url", R"({"target":null})",
         "invalid argument `target` of command `open_portal_url`: expected a string, found null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellFixture f;
        EXPECT_EQ(f.call(c.command, c.args), CommandAnswer(std::unexpect, std::string{c.reason}));
        EXPECT_TRUE(f.facilities.autostart_calls.empty());
        EXPECT_TRUE(f.facilities.entries("open").empty());
        EXPECT_TRUE(f.facilities.entries("event").empty());
        EXPECT_FALSE(f.harness.controller->read_state()->stored.start_at_login);
        EXPECT_FALSE(std::filesystem::exists(f.harness.dir / "config.json"));
    }
}

// Unknown argument keys are ignored, and "help" opens one fixed portal address. An unknown target
// reaches the controller, and its refusal text is answered as the error.
TEST(Dispatcher, ExtraArgumentKeysAreIgnoredAndTheControllersRefusalIsAnswered) {
    ShellFixture f;
    EXPECT_EQ(f.call("open_portal_url", R"({"target":"help","extra":[1]})"), CommandAnswer{"null"});
    EXPECT_EQ(f.facilities.entries("open"), std::vector<std::string>{"open https://korvelant.app/#faq"});
    EXPECT_EQ(f.call("open_portal_url", R"({"target":"nowhere"})"),
              CommandAnswer(std::unexpect, "Destino de portal não permitido: nowhere"));
}

// With no runtime state registered, the missing state is reported even though the argument is also
// bad, so the state lookup comes before argument parsing.
TEST(Dispatcher, ReportsAMissingStateBeforeABadArgument) {
    ShellFixture f{{.startup_reveal = true, .runtime_state = false}};
    const std::string missing =
        "command `set_start_at_login` needs the managed state `state`, which must be "
        "registered before the command is used";
    EXPECT_EQ(f.call("set_start_at_login", R"({"enabled":"true"})"), CommandAnswer(std::unexpect, missing));
    EXPECT_TRUE(f.facilities.autostart_calls.empty());
    // Asynchronous commands gather it the same way, on their task.
    const auto answer = f.call("quit_app");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("command `quit_app` needs the managed state `state`"));
}

// start_pairing is held inside the service: send returns while the task waits, and draining then
// answers nothing. Only after release does the answer with the user code arrive.
TEST(Dispatcher, AnAsynchronousCommandReturnsBeforeItAnswers) {
    ShellFixture f;
    auto held = f.harness.service->hold_start();
    ASSERT_TRUE(f.send("start_pairing"));
    held->wait_reached();  // the command runs on its task while the dispatcher has long returned
    f.drain();
    held->release(start_answer());
    const auto answer = f.answers().front();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(R"("user_code":"ABCD-1234")"), std::string::npos);
    // It published the snapshot before answering it.
    EXPECT_EQ(f.facilities.entries("event korvelant://snapshot").size(), 1U);
}

// Two checks sent back to back both answer successfully, yet the tunnel starts once and its
// session is checked twice.
TEST(Dispatcher, TwoConnectionChecksSentTogetherBothAnswerAndStartOneSession) {
    ShellFixture f;
    f.harness.activate_with_route();
    ASSERT_TRUE(f.send("check_connection"));
    ASSERT_TRUE(f.send("check_connection"));
    const auto answers = f.answers(2);
    ASSERT_EQ(answers.size(), 2U);
    for (const auto& answer : answers) EXPECT_TRUE(answer) << answer.error();
    EXPECT_EQ(f.harness.tunnel->starts(), 1);
    EXPECT_EQ(f.harness.tunnel->sessions->checks, 2);
}

// A status label with a byte that is not valid UTF-8 makes the snapshot unwritable, and the
// writer's error text becomes the answer.
TEST(Dispatcher, ASnapshotThatCannotBeWrittenAnswersTheWritersText) {
    ShellFixture f;
    f.harness.controller->write_state()->set_status(runtime::DesktopStatus::error, "Falha \xff", "");
    EXPECT_EQ(f.call("get_snapshot"),
              CommandAnswer(std::unexpect, "cannot write the answer as JSON: a text is not valid UTF-8"));
}

// For each command, the single event published carries the exact answer text. Only
// configure_discord acknowledges the relaunch notice, and check_compatibility starts no tunnel.
TEST(Dispatcher, TheChecksAndTheDiscordSetupPublishAndAnswerTheirSnapshots) {
    struct Case {
        std::string name;
        std::string_view in_answer;
        bool acknowledged;
        int starts;
    };
    const Case cases[] = {
        {"check_compatibility", R"("compatibility":{"checked":true)", false, 0},
        {"check_connection", R"("relaunch_notice_acked":false)", false, 1},
        {"configure_discord", R"("relaunch_notice_acked":true)", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellFixture f;
        f.harness.activate_with_route();
        const auto answer = f.call(c.name);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_NE(answer->find(c.in_answer), std::string::npos) << *answer;
        const auto events = f.facilities.entries("event korvelant://snapshot");
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events.front(), "event korvelant://snapshot " + *answer);
        EXPECT_EQ(f.harness.controller->read_state()->stored.relaunch_notice_acked, c.acknowledged);
        EXPECT_EQ(f.harness.tunnel->starts(), c.starts);
    }
}

// A throwing compatibility check comes back as the generic task text, and no snapshot is
// published.
TEST(Dispatcher, AFailedCompatibilityCheckAnswersItsTextAndPublishesNothing) {
    ShellFixture f;
    f.harness.platform->compatibility_throws = true;
    EXPECT_EQ(f.call("check_compatibility"), CommandAnswer(std::unexpect, "task did not complete"));
    EXPECT_TRUE(f.facilities.entries("event").empty());
}

// After activation, sign-out returns the status to not_activated with its own label, and the
// published event equals the answer.
TEST(Dispatcher, SignOutPublishesAndAnswersItsSnapshot) {
    ShellFixture f;
    f.harness.activate();
    const auto answer = f.call("sign_out");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_NE(answer->find(R"("status":"not_activated","status_label":"Sessão encerrada")"), std::string::npos);
    const auto events = f.facilities.entries("event korvelant://snapshot");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events.front(), "event korvelant://snapshot " + *answer);
}

// The report begins with a timestamp and the app version, and its summary line carries the
// version, the platform and the status. It is answered but not published.
TEST(Dispatcher, DiagnosticsAnswerTheReportAndPublishNothing) {
    ShellFixture f;
    const auto answer = f.call("get_diagnostics");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->starts_with(R"({"generated_at":"2024-01-01T12:00:00.500Z","app_version":"1.0.0",)")) << *answer;
    EXPECT_NE(answer->find(R"("summary_text":"korvelant v1.0.0 (linux/x86_64) status: NotActivated )"),
              std::string::npos);
    EXPECT_TRUE(f.facilities.entries("event").empty());
}

// Both exit commands answer null with the quit code already set to 0 and the controller marked as
// closing.
TEST(Dispatcher, TheExitCommandsEndTheApplicationBeforeTheyAnswer) {
    for (const std::string name : {"quit_app", "restore_direct_and_quit"}) {
        SCOPED_TRACE(name);
        ShellFixture f;
        EXPECT_EQ(f.call(name), CommandAnswer{"null"});
        EXPECT_EQ(f.facilities.quit_code, 0);
        EXPECT_TRUE(f.harness.controller->closing.load());
    }
    // Discord was not running: the direct restore started it, without arguments.
    ShellFixture f;
    ASSERT_EQ(f.call("restore_direct_and_quit"), CommandAnswer{"null"});
    const auto calls = f.harness.platform->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "launch_discord"), 1);
}

// With the platform reporting recovery as running, both exits are refused, each with its own text,
// and neither the quit code nor the closing flag is set.
TEST(Dispatcher, ARefusedExitAnswersItsTextAndTheApplicationStays) {
    ShellFixture f;
    f.harness.platform->recovery = runtime::RecoveryStatus{runtime::RecoveryState::running, false};
    for (const std::string name : {"quit_app", "restore_direct_and_quit"}) {
        SCOPED_TRACE(name);
        const auto answer = f.call(name);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), name == "quit_app"
                                      ? "O Discord ainda está encerrando. Aguarde a reinicialização antes de sair."
                                      : "could not safely stop Discord: Discord recovery is still pending");
    }
    EXPECT_FALSE(f.facilities.quit_code);
    EXPECT_FALSE(f.harness.controller->closing.load());
}

}  // namespace
}  // namespace korvelant::desktop::testing
