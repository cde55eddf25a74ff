// The Discord setup step, the reopen of a restart the program began, the setup under the operation
// lock, and the restart-need assessment, against the scripted platform.

#include "controller_harness.hpp"
#include "korvelant/runtime/controller/discord_setup.hpp"

namespace korvelant::runtime::controller_test {
namespace {

namespace o = discord_outcomes;

// Tests the Discord setup step discord_setup_task as a function of a record, a scripted
// FakePlatform, two flags, a cancel token and a manual clock, plus relaunch_discord reopening a
// restart the program owns, run_discord_setup under the controller's operation lock, and
// assess_restart_need. Each table row scripts the platform's answers, runs one step, then checks
// the outcome, the resulting record (restart need, launched_at, paused, stop timeout) and the
// exact ordered list of platform calls. Need, Discord and Launched are compact test-side labels
// that make_need, expect_need and script_discord turn into real values or checks.
enum class Need { unknown, owed_live, owed_cancelled, not_needed, owed_by_task };
// What discord_processes answers: nothing running, a Discord started directly, one started with a
// PAC URL, or an inspection error.
enum class Discord { none, direct, with_pac, list_fails };
// How launched_at must look after the step: absent, equal to the clock's now, or the value it had
// before.
enum class Launched { none, now, kept };

// owed_live and owed_by_task both build RestartOwed with a fresh token; the difference only
// matters when checking, where owed_by_task demands the task's token.
RestartNeed make_need(Need need) {
    switch (need) {
        case Need::unknown: return RestartUnknown{};
        case Need::not_needed: return RestartNotNeeded{};
        case Need::owed_live:
        case Need::owed_by_task: return RestartOwed{CancelToken{}};
        case Need::owed_cancelled:
        {
            // Cancelled before wrapping, so the record holds an owed need whose token is already
            // dead.
            CancelToken token;
            token.cancel();
            return RestartOwed{token};
        }
    }
    // Reached only for a value outside the enum; it gives the function a return on every path.
    return RestartUnknown{};
}

// Whether `need` is what the row expects; `task` is the token the step ran with.
void expect_need(const RestartNeed& need, Need expected, const CancelToken& task) {
    // owed_live and owed_cancelled check only the alternative; owed_by_task also requires that the
    // step stored the token it ran with.
    switch (expected) {
        case Need::unknown: EXPECT_TRUE(std::holds_alternative<RestartUnknown>(need)); break;
        case Need::not_needed: EXPECT_TRUE(std::holds_alternative<RestartNotNeeded>(need)); break;
        case Need::owed_live:
        case Need::owed_cancelled: EXPECT_TRUE(std::holds_alternative<RestartOwed>(need)); break;
        case Need::owed_by_task:
        {
            const auto* owed = std::get_if<RestartOwed>(&need);
            // A fatal assertion here returns from this helper only; the caller's loop goes on.
            ASSERT_NE(owed, nullptr);
            EXPECT_TRUE(owed->token.same_as(task));
        }
    }
}

void script_discord(FakePlatform& platform, Discord discord) {
    switch (discord) {
        // An empty list, not an error: Discord is simply not running.
        case Discord::none: platform.processes = std::optional<DiscordProcess>{}; break;
        case Discord::direct: platform.processes = FakePlatform::discord(); break;
        case Discord::with_pac: platform.processes = FakePlatform::discord("http://127.0.0.1:1/proxy.pac"); break;
        // An inspection error; the errno text is only its message.
        case Discord::list_fails: platform.processes = std::unexpected(DiscordProcessError::inspect("EACCES")); break;
    }
}

// The stop call as the fake records it; the 8000 ms wait matches the record's stop_timeout checked
// after each step.
constexpr std::string_view k_stop_live = "stop pid=4242 wait=8000 token=live";

// Designated initializers leave most fields at their defaults: unknown need, no awaited launch,
// nothing running, a signalled stop and relaunch allowed.
struct SetupCase {
    std::string_view name;
    // the record
    Need need = Need::unknown;
    // How long before the clock's now the awaited launch was recorded; nullopt means no launch is
    // awaited.
    std::optional<std::chrono::milliseconds> launched_ago;
    bool paused = false;
    // the platform
    std::optional<RecoveryState> recovery;  // none: the query fails
    Discord discord = Discord::none;
    bool launcher_missing = false;
    std::optional<StopOutcome> stop = StopOutcome::signalled;  // none: the stop fails
    bool launch_fails = false;
    // Empty means the token is never cancelled during a call.
    std::string_view cancel_at;  // the call during which the token is cancelled
    // the flags
    bool relaunch_allowed = true;
    bool consent = false;
    // Cancels the token before the step runs.
    bool cancelled = false;
    // what comes out
    DiscordSetupOutcome outcome;
    Need need_after = Need::unknown;
    Launched launched_after = Launched::none;
    bool paused_after = false;
    // The platform calls in the exact order they must happen; extra or missing calls fail the row.
    std::vector<std::string_view> calls;
};

// One millisecond short of the 10 s start wait: the launch is still awaited, giving k_starting
// with launched_at kept.
constexpr auto k_just_before_limit = std::chrono::milliseconds{9999};
// Exactly 10 s already counts as timed out, giving k_start_timeout and a pause.
constexpr auto k_at_limit = std::chrono::milliseconds{10000};
constexpr RecoveryState k_none_owned = RecoveryState::not_owned;
// The cancelled outcome with uses_route set, which is what a cancel gives when the running Discord
// already uses the tunnel.
constexpr DiscordSetupOutcome k_cancelled_on_route{o::k_cancelled.status, o::k_cancelled.status_label,
                                                   o::k_cancelled.status_detail, std::nullopt, true, false};

// Built once and returned by reference, since the vector of strings and vectors cannot be
// constexpr.
const std::vector<SetupCase>& setup_cases() {
    using enum Need;
    using enum Discord;
    // Example: "running before the tunnel" has no owned restart and a direct Discord running with
    // an unknown need, so the step checks the launcher, stops pid 4242 and answers k_closing,
    // recording the need as owed under its own token so the reopen is tied to this task.
    static const std::vector<SetupCase> cases{
        {.name = "a pending restart's state unreadable", .recovery = std::nullopt, .outcome = o::k_recovery_pending,
         .calls = {"recovery_exit_status"}},
        {.name = "the stopped Discord still closing", .recovery = RecoveryState::running, .outcome = o::k_closing,
         .calls = {"recovery_exit_status"}},
        {.name = "the stopped Discord exited: reopened", .need = owed_live, .recovery = RecoveryState::exited,
         .outcome = o::k_reopened, .need_after = not_needed, .launched_after = Launched::now,
         .calls = {"recovery_exit_status", "launch_discord_direct", "clear_recovery"}},
        {.name = "nothing running, nothing owed", .recovery = k_none_owned, .outcome = o::k_waiting,
         .need_after = not_needed, .calls = {"recovery_exit_status", "discord_processes"}},
        {.name = "nothing running, consent: launched", .recovery = k_none_owned, .consent = true,
         .outcome = o::k_launched, .need_after = not_needed, .launched_after = Launched::now,
         .calls = {"recovery_exit_status", "discord_processes", "check_launcher", "launch_discord_direct"}},
        {.name = "running before the tunnel: owed and stopped", .recovery = k_none_owned, .discord = direct,
         .outcome = o::k_closing, .need_after = owed_by_task,
         .calls = {"recovery_exit_status", "discord_processes", "check_launcher", k_stop_live}},
        {.name = "a launch awaited while a Discord with a PAC runs", .need = owed_live, .launched_ago = k_at_limit,
         .recovery = k_none_owned, .discord = with_pac, .outcome = o::k_missing_proxy, .need_after = owed_live,
         .paused_after = true, .calls = {"recovery_exit_status", "discord_processes"}},
        {.name = "under the tunnel: configured, pause and wait cleared", .need = not_needed,
         .launched_ago = std::chrono::milliseconds{1}, .paused = true, .recovery = k_none_owned, .discord = direct,
         .outcome = o::k_configured, .need_after = not_needed, .calls = {"recovery_exit_status", "discord_processes"}},
        {.name = "started with a PAC: restarted although nothing is owed", .need = not_needed,
         .recovery = k_none_owned, .discord = with_pac, .outcome = o::k_closing, .need_after = not_needed,
         .calls = {"recovery_exit_status", "discord_processes", "check_launcher", k_stop_live}},
        {.name = "paused", .need = not_needed, .paused = true, .recovery = k_none_owned,
         .outcome = o::k_auto_setup_blocked, .need_after = not_needed, .paused_after = true,
         .calls = {"recovery_exit_status", "discord_processes"}},
        {.name = "launch awaited 9.999 s", .need = not_needed, .launched_ago = k_just_before_limit,
         .recovery = k_none_owned, .outcome = o::k_starting, .need_after = not_needed,
         .launched_after = Launched::kept, .calls = {"recovery_exit_status", "discord_processes"}},
        {.name = "launch awaited 10 s", .need = not_needed, .launched_ago = k_at_limit, .recovery = k_none_owned,
         .outcome = o::k_start_timeout, .need_after = not_needed, .paused_after = true,
         .calls = {"recovery_exit_status", "discord_processes"}},
        {.name = "listing fails within the start wait", .need = not_needed, .launched_ago = k_just_before_limit,
         .recovery = k_none_owned, .discord = list_fails, .outcome = o::k_inspect_failed_retrying,
         .need_after = not_needed, .launched_after = Launched::kept,
         .calls = {"recovery_exit_status", "discord_processes"}},
        {.name = "listing fails after the start wait", .need = not_needed, .launched_ago = k_at_limit,
         .recovery = k_none_owned, .discord = list_fails, .outcome = o::k_inspect_failed, .need_after = not_needed,
         .paused_after = true, .calls = {"recovery_exit_status", "discord_processes"}},
        {.name = "listing fails, no launch awaited", .recovery = k_none_owned, .discord = list_fails,
         .outcome = o::k_inspect_failed, .paused_after = true, .calls = {"recovery_exit_status", "discord_processes"}},
        {.name = "relaunch not allowed, under the tunnel", .need = not_needed, .recovery = k_none_owned,
         .discord = direct, .relaunch_allowed = false, .outcome = o::k_relaunch_paused_on_route,
         .need_after = not_needed, .calls = {"recovery_exit_status", "discord_processes"}},
        {.name = "relaunch not allowed: the need stays unknown", .recovery = k_none_owned, .discord = direct,
         .relaunch_allowed = false, .outcome = o::k_relaunch_paused,
         .calls = {"recovery_exit_status", "discord_processes"}},
        {.name = "cancelled, under the tunnel", .need = not_needed, .recovery = k_none_owned, .discord = direct,
         .cancelled = true, .outcome = k_cancelled_on_route,
         .need_after = not_needed, .calls = {"recovery_exit_status", "discord_processes"}},
        {.name = "cancelled: nothing decided, stopped or launched", .recovery = k_none_owned, .discord = direct,
         .consent = true, .cancelled = true, .outcome = o::k_cancelled,
         .calls = {"recovery_exit_status", "discord_processes"}},
        {.name = "owed under a cancelled token becomes unknown", .need = owed_cancelled, .recovery = k_none_owned,
         .outcome = o::k_waiting, .need_after = not_needed, .calls = {"recovery_exit_status", "discord_processes"}},
        {.name = "owed and not running: launched", .need = owed_live, .recovery = k_none_owned,
         .outcome = o::k_launched, .need_after = not_needed, .launched_after = Launched::now,
         .calls = {"recovery_exit_status", "discord_processes", "check_launcher", "launch_discord_direct"}},
        {.name = "no launcher", .recovery = k_none_owned, .launcher_missing = true, .consent = true,
         .outcome = o::k_launcher_unavailable, .need_after = not_needed, .paused_after = true,
         .calls = {"recovery_exit_status", "discord_processes", "check_launcher"}},
        {.name = "cancelled during the launcher check", .recovery = k_none_owned, .discord = direct,
         .cancel_at = "check_launcher", .outcome = o::k_cancelled, .need_after = owed_by_task,
         .calls = {"recovery_exit_status", "discord_processes", "check_launcher"}},
        {.name = "stop fails", .recovery = k_none_owned, .discord = direct, .stop = std::nullopt,
         .outcome = o::k_stop_failed, .need_after = owed_by_task, .paused_after = true,
         .calls = {"recovery_exit_status", "discord_processes", "check_launcher", k_stop_live}},
        {.name = "stop cancelled before its signal", .recovery = k_none_owned, .discord = direct,
         .stop = StopOutcome::cancelled, .outcome = o::k_cancelled, .need_after = owed_by_task,
         .calls = {"recovery_exit_status", "discord_processes", "check_launcher", k_stop_live}},
        {.name = "stopped Discord already gone: launched", .recovery = k_none_owned, .discord = direct,
         .stop = StopOutcome::already_exited, .outcome = o::k_launched, .need_after = not_needed,
         .launched_after = Launched::now,
         .calls = {"recovery_exit_status", "discord_processes", "check_launcher", k_stop_live,
                   "launch_discord_direct"}},
        {.name = "launch fails", .recovery = k_none_owned, .launch_fails = true, .consent = true,
         .outcome = o::k_launch_failed, .need_after = not_needed, .paused_after = true,
         .calls = {"recovery_exit_status", "discord_processes", "check_launcher", "launch_discord_direct"}},
        {.name = "cancelled during the launch", .recovery = k_none_owned, .cancel_at = "launch_discord_direct",
         .consent = true, .outcome = o::k_launched_after_cancel, .need_after = not_needed,
         .calls = {"recovery_exit_status", "discord_processes", "check_launcher", "launch_discord_direct"}},
    };
    return cases;
}

TEST(DiscordSetupTask, EachSituationGivesItsOutcomeRecordAndCalls) {
    for (const auto& c : setup_cases()) {
        SCOPED_TRACE(c.name);
        // The manual clock does not move by itself, so a launch stamped now equals clock.now()
        // when checked.
        core::ManualClock clock;
        FakePlatform platform;
        CancelToken token;
        if (c.cancelled) token.cancel();
        if (c.recovery) {
            // The state comes from the row; the second field stays false in every row.
            platform.recovery = RecoveryStatus{*c.recovery, false};
        } else {
            // A failing recovery query; only the outcome and calls matter, not this message.
            platform.recovery = std::unexpected(DiscordProcessError::stop_failed("poisoned"));
        }
        script_discord(platform, c.discord);
        if (c.launcher_missing) platform.launcher = std::unexpected(DiscordProcessError::launcher_unavailable());
        if (c.stop) {
            platform.stop = *c.stop;
        } else {
            // Any error makes the stop fail; identity_changed is just the one chosen.
            platform.stop = std::unexpected(DiscordProcessError::identity_changed());
        }
        if (c.launch_fails) platform.launch_direct = std::unexpected(DiscordProcessError::start_failed("ENOENT"));
        if (!c.cancel_at.empty()) {
            // The lambda holds a copy of the token, and cancelling that copy must reach the step,
            // which the rows that cancel during a call depend on; c is captured by reference and
            // lives through the iteration.
            platform.on_call = [&c, token](std::string_view call) {
                if (call == c.cancel_at) token.cancel();
            };
        }
        DiscordSetupRecord record;
        record.restart_need = make_need(c.need);
        // Places the awaited launch launched_ago before the clock's fixed now.
        if (c.launched_ago) record.launched_at = clock.now() - *c.launched_ago;
        record.paused = c.paused;
        // Kept for the Launched::kept check after the step.
        const auto launched_before = record.launched_at;

        const auto step = discord_setup_task(record, platform, c.relaunch_allowed, c.consent, token, clock);

        EXPECT_EQ(step.outcome, c.outcome);
        expect_need(step.record.restart_need, c.need_after, token);
        switch (c.launched_after) {
            case Launched::none: EXPECT_FALSE(step.record.launched_at); break;
            case Launched::now: EXPECT_EQ(step.record.launched_at, clock.now()); break;
            case Launched::kept: EXPECT_EQ(step.record.launched_at, launched_before); break;
        }
        EXPECT_EQ(step.record.paused, c.paused_after);
        // Every step leaves the stop timeout at 8000 ms, whatever the path.
        EXPECT_EQ(step.record.stop_timeout, std::chrono::milliseconds{8000});
        const auto calls = platform.calls();
        // The fake reports calls as views; both sides become strings so the vectors compare and
        // print.
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.end()),
                  std::vector<std::string>(c.calls.begin(), c.calls.end()));
    }
}

// --- reopening a restart the program began ---------------------------------------------------------

TEST(RelaunchDiscord, ReopensOnlyAnExitedRestartAndThenLetsItGo) {
    struct Case {
        std::string_view name;
        std::optional<RecoveryState> recovery;
        bool paused = false;
        bool launch_fails = false;
        bool clear_fails = false;
        // nullopt here with no error means the step had nothing to do.
        std::optional<DiscordSetupOutcome> outcome;  // none: nothing to do
        std::optional<std::string> error;            // the failure's text
        bool paused_after = false;
        bool launched_now = false;
        std::vector<std::string_view> calls;
    };
    // Example: "exited while paused" answers k_reopen_failed without calling launch_discord_direct
    // and stays paused, while "exited, ownership not dropped" launches but then fails on
    // clear_recovery and surfaces the rendered error.
    const Case cases[] = {
        {"none owned", RecoveryState::not_owned, false, false, false, std::nullopt, std::nullopt, false, false,
         {"recovery_exit_status"}},
        {"unreadable", std::nullopt, false, false, false, std::nullopt,
         "could not safely stop Discord: Discord recovery ownership is unavailable", false, false,
         {"recovery_exit_status"}},
        {"still running", RecoveryState::running, false, false, false, o::k_closing, std::nullopt, false, false,
         {"recovery_exit_status"}},
        {"exited while paused: nothing launched", RecoveryState::exited, true, false, false, o::k_reopen_failed,
         std::nullopt, true, false, {"recovery_exit_status"}},
        {"exited, launch fails", RecoveryState::exited, false, true, false, o::k_reopen_failed, std::nullopt, true,
         false, {"recovery_exit_status", "launch_discord_direct"}},
        {"exited, ownership not dropped", RecoveryState::exited, false, false, true, std::nullopt,
         "could not safely stop Discord: Discord recovery ownership is unavailable", true, false,
         {"recovery_exit_status", "launch_discord_direct", "clear_recovery"}},
        {"exited, reopened", RecoveryState::exited, false, false, false, o::k_reopened, std::nullopt, false, true,
         {"recovery_exit_status", "launch_discord_direct", "clear_recovery"}},
    };
    // Rendered with the "could not safely stop Discord: " prefix, which is the text the error rows
    // expect.
    const auto poisoned = DiscordProcessError::stop_failed("Discord recovery ownership is unavailable");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform platform;
        if (c.recovery) {
            platform.recovery = RecoveryStatus{*c.recovery, false};
        } else {
            platform.recovery = std::unexpected(poisoned);
        }
        if (c.launch_fails) platform.launch_direct = std::unexpected(DiscordProcessError::start_failed("EACCES"));
        if (c.clear_fails) platform.clear = std::unexpected(poisoned);
        DiscordSetupRecord record;
        // Every case starts owed; only a reopen that also clears ownership makes it
        // RestartNotNeeded, as checked below.
        record.restart_need = RestartOwed{CancelToken{}};
        record.paused = c.paused;
        // An arbitrary fixed instant that launched_at is compared against.
        const Instant now{std::chrono::hours{3}};

        const auto step = relaunch_discord(record, platform, now);

        if (c.error) {
            ASSERT_FALSE(step.result);
            EXPECT_EQ(step.result.error().render(), *c.error);
        } else {
            ASSERT_TRUE(step.result);
            EXPECT_EQ(*step.result, c.outcome);
        }
        EXPECT_EQ(step.record.paused, c.paused_after);
        // launched_at is set to now only on a full reopen; every other row leaves it empty.
        EXPECT_EQ(step.record.launched_at, c.launched_now ? std::optional<Instant>{now} : std::nullopt);
        EXPECT_EQ(std::holds_alternative<RestartNotNeeded>(step.record.restart_need), c.launched_now);
        const auto calls = platform.calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.end()),
                  std::vector<std::string>(c.calls.begin(), c.calls.end()));
    }
}

// --- the setup under the operation lock ------------------------------------------------------------

using SetupAnswer = std::expected<DiscordSetupOutcome, std::string>;

// The default token is fresh, not the controller's current one, so cancelling the controller's
// operation does not reach it.
SetupAnswer run_setup(ControllerHarness& h, bool consent, bool relaunch_allowed = true,
                      CancelToken token = CancelToken{}) {
    return h.run(run_discord_setup(*h.controller, token, consent, relaunch_allowed));
}

TEST(RunDiscordSetup, RefusesWhileClosingOrBeforeActivationAndTouchesNothing) {
    struct Case {
        std::string_view name;
        std::function<void(ControllerHarness&)> arrange;
        std::string_view error;
    };
    const Case cases[] = {
        {"closing",
         [](ControllerHarness& h) {
             h.activate();
             // Set directly to simulate the app being mid-exit after activation.
             h.controller->closing = true;
         },
         "O aplicativo está encerrando."},
        {"not activated", [](ControllerHarness&) {}, "Acesse sua conta ou atualize o aplicativo antes de configurar o Discord."},
        {"update required",
         [](ControllerHarness& h) {
             h.activate();
             h.controller->write_state()->policy = policy_answer("2.0.0");
         },
         "Acesse sua conta ou atualize o aplicativo antes de configurar o Discord."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        c.arrange(h);
        // Paused beforehand so a consent reset that ran despite the refusal would show as a
        // cleared pause.
        DiscordSetupRecord paused = h.discord_record();
        paused.paused = true;
        h.set_discord_record(paused);
        EXPECT_EQ(run_setup(h, true), SetupAnswer(std::unexpect, std::string{c.error}));
        // A refusal must happen before any platform call.
        EXPECT_TRUE(h.platform->calls().empty());
        EXPECT_TRUE(h.discord_record().paused);  // the consent reset did not happen either
    }
}

// Without consent the pause blocks setup; with consent the pause clears, nothing runs, so Discord
// is launched now; two seconds later it is still awaited (k_starting), and once listed it is
// k_configured.
TEST(RunDiscordSetup, ConsentClearsThePauseAndTheRecordIsStored) {
    ControllerHarness h;
    h.activate();
    DiscordSetupRecord record = h.discord_record();
    record.paused = true;
    record.restart_need = RestartNotNeeded{};
    h.set_discord_record(record);

    EXPECT_EQ(run_setup(h, false), SetupAnswer(o::k_auto_setup_blocked));
    EXPECT_EQ(run_setup(h, true), SetupAnswer(o::k_launched));
    const auto after = h.discord_record();
    EXPECT_FALSE(after.paused);
    EXPECT_EQ(after.launched_at, h.clock->now());
    // The next pass waits for the launched Discord, and sees it.
    h.clock->advance(std::chrono::seconds{2});
    EXPECT_EQ(run_setup(h, false), SetupAnswer(o::k_starting));
    h.platform->processes = FakePlatform::discord();
    EXPECT_EQ(run_setup(h, false), SetupAnswer(o::k_configured));
}

TEST(RunDiscordSetup, AStepThatThrowsAnswersTheTaskFailureAndKeepsTheRecord) {
    ControllerHarness h;
    h.activate();
    // Throws from inside the fake while the setup step is listing processes.
    h.platform->on_call = [](std::string_view call) {
        if (call == "discord_processes") throw std::runtime_error("boom");
    };
    // The exception is reported as this fixed text, not as the thrown message.
    EXPECT_EQ(run_setup(h, true), SetupAnswer(std::unexpect, "task did not complete"));
    // The stored record stays at its default RestartUnknown, so a half-finished step does not
    // replace it.
    EXPECT_TRUE(std::holds_alternative<RestartUnknown>(h.discord_record().restart_need));
    // The operation lock was released.
    h.platform->on_call = nullptr;
    // A second run succeeding shows the lock was released after the throw.
    EXPECT_TRUE(run_setup(h, false));
}

// --- the restart-need assessment -------------------------------------------------------------------

TEST(AssessRestartNeed, DecidesTheNeedFromTheSessionConsentAndARunningDiscord) {
    struct Case {
        std::string_view name;
        bool session = false;
        bool consent = false;
        Need need = Need::unknown;
        Discord discord = Discord::none;
        bool cancelled_before = false;
        bool cancelled_during = false;
        // What assess_restart_need returns; false means the upkeep stops.
        bool goes_on = true;
        // Whether the assessment made its single discord_processes call.
        bool inspected = true;
        Need need_after = Need::unknown;
    };
    using enum Need;
    using enum Discord;
    // Example: "no session, Discord running" starts not_needed, lists a direct Discord and ends
    // owed under the task's token; with a session and no consent, a not_needed need is kept
    // without inspecting.
    const Case cases[] = {
        {.name = "session running, nothing to decide", .session = true, .need = not_needed, .inspected = false,
         .need_after = not_needed},
        {.name = "no session: not needed becomes unknown", .need = not_needed},
        {.name = "no session, Discord running: owed", .need = not_needed, .discord = direct, .need_after = owed_by_task},
        {.name = "consent: owed although nothing runs", .session = true, .consent = true, .need = not_needed,
         .need_after = owed_by_task},
        {.name = "unknown and running: owed", .session = true, .discord = with_pac, .need_after = owed_by_task},
        {.name = "owed under a cancelled token: unknown", .session = true, .need = owed_cancelled},
        {.name = "a failed listing counts as not running", .session = true, .discord = list_fails},
        {.name = "token already cancelled: not assessed", .consent = true, .need = not_needed,
         .cancelled_before = true, .inspected = false, .need_after = not_needed},
        {.name = "token cancelled during the look: the upkeep stops", .consent = true, .need = not_needed,
         .discord = direct, .cancelled_during = true, .goes_on = false, .need_after = not_needed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        // A running session changes the decision: without consent, a not_needed need is kept and
        // nothing is listed.
        if (c.session) h.put_session();
        DiscordSetupRecord record = h.discord_record();
        record.restart_need = make_need(c.need);
        h.set_discord_record(record);
        script_discord(*h.platform, c.discord);
        // Taken from the controller so that cancel_current_operation, used below, cancels this
        // very token.
        CancelToken token = h.controller->current_cancel_token();
        if (c.cancelled_before) token.cancel();
        if (c.cancelled_during) {
            // A raw pointer: the platform must not keep its own controller alive.
            h.platform->on_call = [controller = h.controller.get()](std::string_view) {
                // Cancels during the listing itself, so the assessment sees a cancel only after it
                // has looked.
                controller->cancel_current_operation();
            };
        }

        EXPECT_EQ(h.run(assess_restart_need(*h.controller, token, c.consent)), c.goes_on);
        // At most one inspection per assessment, or none where it is skipped.
        EXPECT_EQ(h.platform->calls().size(), c.inspected ? 1U : 0U);
        // owed_by_task demands that the stored need carries this token.
        expect_need(h.discord_record().restart_need, c.need_after, token);
    }
}

}  // namespace
}  // namespace korvelant::runtime::controller_test
