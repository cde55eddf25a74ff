/*
 * Tests EngineProcess and its free functions, using shell scripts staged as the engine; staging
 * needs root. ShellEngine stages a script through EngineSource and wraps it in an EngineProcess
 * with one redaction value. Its start() then builds the command, starts the child, records it on
 * the process object and spawns the stderr reader, in that order. Tests read /proc to see what the
 * engine inherited, poll engine_exit_status for exits, and call stop_engine, which reaps the child
 * and decides whether the session directory is kept. Cases that change mounts, seccomp filters or
 * the process's fate run in a forked child through run_in_child.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "engine_test_support.hpp"
#include "korvelant/helper/engine/process.hpp"
#include "korvelant/testing/seccomp.hpp"

namespace korvelant::helper {
namespace {

using protocol::StartupFailure;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;
using test::EngineSource;
namespace fs = std::filesystem;

using test::k_config;
// The collect wait ends as soon as the reader finishes, so a long one costs nothing and keeps a
// loaded machine from losing a line; the wait after SIGTERM is short so that a SIGKILL comes soon.
constexpr EngineLimits k_short_limits{std::chrono::milliseconds(5000), std::chrono::milliseconds(100),
                                      std::chrono::milliseconds(3000)};

// A staged shell engine; `body` may use $log, a directory the test reads.
class ShellEngine {
public:
    // The script first sets $log to a test-owned directory and then runs body. log_ is declared
    // before source_, so it is constructed first and its path already exists when this initializer
    // reads it.
    explicit ShellEngine(std::string_view body, EngineLimits limits = k_short_limits)
        : source_("#!/bin/sh\nlog=" + log_.path().string() + "\n" + std::string{body} + "\n") {
        // A staging failure throws, and gtest reports that as a failure of whichever test built
        // the engine.
        auto staged = stage_engine(k_config, source_.settings());
        if (!staged) throw std::runtime_error("staging failed: " + protocol::to_json(staged.error()));
        RedactionValues values;
        // This is the one redaction value. Wherever it appears in the engine's error output, the
        // diagnosis carries [REDACTED] instead, as the exit test expects.
        values.emplace_back("hunter2-probe-pw");
        // process_ is an optional so that the EngineProcess is built only after staging has
        // succeeded. From here on it owns the staged session.
        process_.emplace(std::move(*staged), std::move(values), limits);
    }

    // This dereferences without a check. It is valid from construction until release() empties the
    // optional.
    EngineProcess& process() { return *process_; }
    std::string log(std::string_view name) const { return testing::read_file(log_.path() / name); }
    bool logged(std::string_view name) const { return fs::exists(log_.path() / name); }
    const fs::path& root() const { return source_.root; }
    // Destroying the EngineProcess stops whatever engine is left and removes the session directory
    // unless the session is retained. The stop tests and the failed-stop test watch exactly this
    // step.
    void release() { process_.reset(); }

    // Starts `mode` and hands its error output to a reader.
    void start(std::string_view mode = k_check_mode, std::optional<pid_t> parent = std::nullopt) {
        // parent_pid is overridden only when a test asks. The other-parent test passes a pid that
        // is not this process.
        EngineCommand command = engine_command(process_->staged(), mode);
        if (parent) command.parent_pid = *parent;
        auto child = start_engine_process(command);
        if (!child) throw std::runtime_error("start failed: " + std::to_string(child.error()));
        // The started child is handed to the process object, and the reader is then spawned on
        // that object. If the reader cannot be spawned, its error carries the engine_check stage
        // named here.
        process_->record_child(std::move(*child));
        if (!spawn_engine_stderr_reader(*process_, TunnelStage::engine_check)) throw std::runtime_error("no reader");
    }

    // This polls until engine_exit_status reports an error, which is how an exit shows. If
    // wait_until runs out first, the last result is returned, and that is a success value while
    // the engine still runs.
    std::expected<void, TunnelError> wait_for_exit() {
        std::expected<void, TunnelError> status;
        testing::wait_until([&] {
            status = engine_exit_status(*process_);
            return !status.has_value();
        });
        return status;
    }

private:
    testing::TempDir log_;
    EngineSource source_;
    std::optional<EngineProcess> process_;
};

// Finds the "Name:\tvalue" line in /proc/<pid>/status. start skips the name, the colon and the
// tab, so "SigBlk:\t0000000000000000\n" gives the sixteen zeros. A field that is absent gives an
// empty string.
std::string status_field(pid_t pid, std::string_view field) {
    const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find(std::string{field} + ":\t");
    if (at == std::string::npos) return {};
    const auto start = at + field.size() + 2;
    return status.substr(start, status.find('\n', start) - start);
}

// The engine has settled in `sleep`: past its exec, and past its loader, whose files come and go.
bool asleep(pid_t pid) {
    // comm reads "sleep\n" only once the shell has exec'd /bin/sleep. /proc/<pid>/syscall begins
    // with the number of the call the task is blocked in. Both must hold before the descriptors
    // and signal masks describe the engine and not its shell or loader.
    const std::string proc = "/proc/" + std::to_string(pid);
    // Blocked in x86-64's clock_nanosleep (230) or nanosleep (35).
    const std::string call = testing::read_file(proc + "/syscall");
    return testing::read_file(proc + "/comm") == "sleep\n" && (call.starts_with("230 ") || call.starts_with("35 "));
}

// Each entry is the descriptor number and the first five characters of its link target, for
// example "2 pipe:" or "0 /dev/". The list is sorted so the comparison does not depend on
// directory order.
std::vector<std::string> descriptors(pid_t pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : fs::directory_iterator(dir)) {
        out.push_back(entry.path().filename().string() + " " + fs::read_symlink(entry.path()).string().substr(0, 5));
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(EngineProcess, StartsWithOnlyTheStandardStreamsAndACleanState) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    // What the helper's own process holds that must not reach the engine.
    struct sigaction ignore {}, previous_pipe {};
    // Before the start, SIGPIPE is ignored, SIGUSR1 is blocked in this thread, and a socket is
    // open. A child copies all three at fork, so the engine would carry them unless the start
    // clears them.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_pipe), 0);
    sigset_t usr1, previous_mask;
    ::sigemptyset(&usr1);
    ::sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask), 0);
    // The socket is made without SOCK_CLOEXEC. Only the start's own descriptor handling can keep
    // it out of the engine's table, which must hold exactly 0, 1 and 2.
    const core::UniqueFd inherited{::socket(AF_INET, SOCK_STREAM, 0)};
    ASSERT_TRUE(inherited);

    // The script writes its argv, working directory and environment, marks itself ready, then
    // execs sleep so the same pid stays alive to be inspected.
    ShellEngine engine{R"(printf '%s\n' "$0" "$@" > "$log/argv"
/bin/pwd > "$log/cwd"
/bin/cat /proc/$$/environ > "$log/environ"
: > "$log/ready"
exec /bin/sleep 30)"};
    // The engine starts while the changed SIGPIPE disposition and signal mask are still in effect.
    // Both are restored straight after, so the rest of the test binary runs as before.
    engine.start();
    ::sigaction(SIGPIPE, &previous_pipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);

    const pid_t pid = *engine.process().pid();
    // Waiting for both the ready file and the sleep guarantees the log files are complete. It also
    // means /proc now describes sleep rather than the shell.
    ASSERT_TRUE(testing::wait_until([&] { return engine.logged("ready") && asleep(pid); }));
    const auto& staged = engine.process().staged();
    // The engine is called by its staged path with check, -c and the config path. It runs in the
    // session directory with an empty environment.
    EXPECT_EQ(engine.log("argv"), staged.engine_path() + "\ncheck\n-c\n" + staged.config_path() + "\n");
    EXPECT_EQ(engine.log("cwd"), staged.session_dir() + "\n");
    EXPECT_EQ(engine.log("environ"), "");
    EXPECT_EQ(status_field(pid, "SigIgn"), "0000000000000000");
    EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
    // Standard input and output are devices, standard error is the pipe the reader drains, and the
    // socket above did not get through.
    EXPECT_EQ(descriptors(pid), (std::vector<std::string>{"0 /dev/", "1 /dev/", "2 pipe:"}));
    // Standard input yields no bytes at all.
    EXPECT_EQ(testing::read_file("/proc/" + std::to_string(pid) + "/fd/0"), "");
    // Recorded for the helper after this one, should this one die without stopping it.
    const auto start_time = process_start_time(pid);
    ASSERT_TRUE(start_time);
    EXPECT_EQ(read_engine_record(staged.session_dir()), (EngineRecord{pid, *start_time}));
    struct stat record {};
    ASSERT_EQ(::lstat((staged.session_dir() + "/engine-process").c_str(), &record), 0);
    // The record file is a plain regular file, not a link, readable and writable by its owner
    // only.
    EXPECT_EQ(record.st_mode, S_IFREG | 0600);

    bool named = false;
    // The reader thread names itself. A thread name holds at most 15 characters, so the expected
    // name is cut short at "korvelant-engin".
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        if (testing::read_file(task.path() / "comm") == "korvelant-engin\n") named = true;
    }
    EXPECT_TRUE(named) << "the reader thread carries its name";

    // After the stop, pid() is empty and the session is not retained, so the directory goes when
    // the process object does.
    EXPECT_TRUE(stop_engine(engine.process()));
    EXPECT_FALSE(engine.process().pid());
    EXPECT_FALSE(engine.process().staged().retain());
}

// The first exit report carries the exit code and the diagnosis read from stderr, with the
// redaction value replaced. When the engine is killed by a signal, there is no exit code. A second
// report repeats the error without the diagnosis, so the diagnosis is handed out once. After
// stop_engine there is no child, and the report is engine_start.
TEST(EngineProcess, ReportsEachExitOnceWithItsDiagnosis) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    // The failure and the code 5 come from the "create adapter" text and its "(os error 5)". The
    // password in the script's line reads as [REDACTED].
    const protocol::EngineDiagnostic adapter{
        StartupFailure::create_adapter, 5,
        protocol::RedactedEngineMessage::fixed("FATAL[0000] start service: create adapter [REDACTED] (os error 5)")};
    struct Case {
        std::string_view name;
        std::string_view body;
        std::optional<std::uint32_t> exit_code;
        std::optional<protocol::EngineDiagnostic> diagnostic;
    };
    const Case cases[] = {
        {"status 1", "echo 'FATAL[0000] start service: create adapter hunter2-probe-pw (os error 5)' >&2\nexit 1", 1, adapter},
        {"status 3", "exit 3", 3, std::nullopt},
        {"killed", "echo 'error: start wireguard: refused' >&2\nkill -KILL $$", std::nullopt,
         protocol::EngineDiagnostic{StartupFailure::wireguard, std::nullopt,
                                    protocol::RedactedEngineMessage::fixed("error: start wireguard: refused")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellEngine engine{c.body};
        engine.start();
        const auto first = engine.wait_for_exit();
        ASSERT_FALSE(first);
        TunnelError expected = TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_exit);
        expected.exit_code = c.exit_code;
        expected.engine_diagnostic = c.diagnostic;
        EXPECT_EQ(first.error(), expected);
        expected.engine_diagnostic.reset();
        EXPECT_EQ(engine_exit_status(engine.process()).error(), expected) << "the exit again, without a diagnosis";
        EXPECT_TRUE(stop_engine(engine.process())) << "an exited engine is only reaped";
        EXPECT_EQ(engine_exit_status(engine.process()).error(), TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_start));
    }
}

// Four cases. In the first the engine honours TERM. In the second it ignores TERM, so only the
// SIGKILL after the 100 ms wait in k_short_limits ends it. In the third it has exited but is not
// reaped; in the fourth it was already reaped through wait_for_exit. Each must stop cleanly, leave
// no pid behind and lose its session directory.
TEST(EngineProcess, StopsWithTermThenKill) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    struct Case {
        std::string_view name;
        std::string_view body;
        bool wait_for_exit_first = false;
    };
    const Case cases[] = {
        {"term honoured", ": > \"$log/ready\"\nexec /bin/sleep 30"},
        {"term ignored", "trap '' TERM\n: > \"$log/ready\"\nexec /bin/sleep 30"},
        {"already exited", ": > \"$log/ready\"\nexit 0"},
        {"already reaped", ": > \"$log/ready\"\nexit 0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellEngine engine{c.body};
        engine.start();
        const pid_t pid = *engine.process().pid();
        ASSERT_TRUE(testing::wait_until([&] { return engine.logged("ready"); }));
        if (c.wait_for_exit_first) {
            ASSERT_FALSE(engine.wait_for_exit());
        } else if (c.body.ends_with("exit 0")) {
            siginfo_t info{};
            ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
        } else {
            // An ignored SIGTERM survives exec. In the ignoring case sleep itself ignores TERM,
            // and this wait makes sure the stop reaches sleep, not the shell.
            ASSERT_TRUE(testing::wait_until([&] { return testing::read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }));
        }
        EXPECT_TRUE(stop_engine(engine.process()));
        EXPECT_FALSE(engine.process().pid());
        // kill with signal 0 fails only once no process has that pid, which needs the zombie to
        // have been reaped.
        EXPECT_EQ(::kill(pid, 0), -1) << "the engine is gone and reaped";
        EXPECT_FALSE(engine.process().staged().retain());
        const fs::path dir = engine.process().staged().session_dir();
        // Letting the EngineProcess go removes the directory, because retain was never set.
        engine.release();
        EXPECT_FALSE(fs::exists(dir));
    }
}

// A run that exited without its diagnosis being collected leaves its reader stored; the next run's
// reader takes its place, and only the new run's error output counts from then on.
TEST(EngineProcess, ANewReaderReplacesAStoredOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    const auto outcome = testing::run_in_child([]() -> std::string {
        // In check mode the script writes a wireguard error and exits 1. In run mode it writes a
        // create-adapter error and sleeps.
        ShellEngine engine{R"(if [ "$1" = check ]; then echo 'error: start wireguard: refused' >&2; exit 1; fi
echo 'FATAL[0000] start service: create adapter refused (os error 5)' >&2
exec /bin/sleep 30)"};
        engine.start(k_check_mode);
        const pid_t check_pid = *engine.process().pid();
        siginfo_t info{};
        // The check child's exit is awaited without reaping it.
        if (::waitid(P_PID, static_cast<id_t>(check_pid), &info, WEXITED | WNOWAIT) != 0) return "no check exit";
        // The check's line must have been parsed before the run starts. That way the stored reader
        // really holds a diagnosis that could leak into the run.
        if (!testing::wait_until([&] { return snapshot_engine_diagnostic(engine.process()).has_value(); })) {
            return "no check diagnosis";
        }
        // The exited check child is let go; its reader, finished but never joined, is still stored.
        engine.start(k_run_mode);
        std::optional<protocol::EngineDiagnostic> seen;
        testing::wait_until([&] {
            seen = snapshot_engine_diagnostic(engine.process());
            // Only a create-adapter diagnosis ends the wait. If the check's wireguard diagnosis
            // were still being reported, the wait would time out and the text would name it.
            return seen && seen->failure == StartupFailure::create_adapter;
        });
        std::string text = !seen                                              ? "no diagnosis"
                           : seen->failure == StartupFailure::create_adapter ? "the run's diagnosis"
                                                                              : "the check's diagnosis";
        // The stop reaps the run child; it runs inside the forked child, so its result is passed
        // back in the text.
        text += stop_engine(engine.process()) ? ", stopped" : ", not stopped";
        return text;
    });
    EXPECT_EQ(outcome, "the run's diagnosis, stopped");
}

TEST(EngineProcess, FailedStopKeepsTheSessionDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    const auto outcome = testing::run_in_child([&]() -> std::string {
        ShellEngine engine{": > \"$log/ready\"\nexec /bin/sleep 30"};
        engine.start();
        // The seccomp filter makes pidfd_open fail with ENOSYS for this forked child only. As a
        // result stop_engine cannot stop the engine: it reports engine_start, marks the session
        // retained, and both staged files stay.
        if (!testing::fail_syscall_with(SYS_pidfd_open, ENOSYS)) return "no filter";
        const auto stopped = stop_engine(engine.process());
        std::string text = stopped ? "stopped" : protocol::to_json(stopped.error());
        text += engine.process().staged().retain() ? " retained" : " released";
        const fs::path dir = engine.process().staged().session_dir();
        // The release stops again, fails again and keeps the directory; the engine ends with this
        // child, through its parent-death signal.
        engine.release();
        text += fs::exists(dir / "sing-box") && fs::exists(dir / "config.json") ? " kept" : " removed";
        return text;
    });
    EXPECT_EQ(outcome, protocol::to_json(TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_start)) +
                           " retained kept");
}

TEST(EngineProcess, EngineGetsTermWhenTheHelperDies) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    // The engine's orphaned process comes to this process, which can then reap it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    testing::TempDir log;
    // The trap records the TERM in a file outside the session and exits with status 7. The loop of
    // short sleeps keeps the shell alive, so the trap runs within about 50 ms instead of being
    // replaced by an exec.
    const std::string body = "trap ': > " + (log / "term").string() + "; exit 7' TERM\n: > \"$log/ready\"\nwhile :; do /bin/sleep 0.05; done";
    // Staged here, so that this process removes the directories once the engine is gone: the child
    // runs no destructor.
    ShellEngine engine{body};
    // The child starts the engine, reports its pid and readiness, and exits without stopping it.
    // After that, only the engine's parent-death signal ends it.
    const auto answer = testing::run_in_child([&]() -> std::string {
        // The helper dies without a word: its engine record is never released.
        engine.start();
        const auto pid = engine.process().pid();
        if (!pid) return "no engine";
        return std::to_string(*pid) + (testing::wait_until([&] { return engine.logged("ready"); }) ? " ready" : " not ready");
    });
    // The engine is reaped whatever the child saw (its parent-death signal ends it even before it
    // is ready), and only then does this process stop taking orphans.
    std::istringstream fields{answer};
    pid_t engine_pid = 0;
    std::string readiness;
    // The answer is parsed as "pid readiness". If no pid can be read, the wait is skipped and the
    // assertions below fail.
    const bool started = static_cast<bool>(fields >> engine_pid >> readiness);
    int status = 0;
    pid_t reaped = -1;
    // As subreaper, this process inherits the orphaned engine and can wait for it. waitpid is
    // retried only when a signal interrupts it.
    while (started && (reaped = ::waitpid(engine_pid, &status, 0)) < 0 && errno == EINTR) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(readiness, "ready") << answer;
    ASSERT_GT(reaped, 0);
    // An exit status of 7 can only come from the TERM trap, so the engine ended through SIGTERM.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    EXPECT_TRUE(fs::exists(log / "term"));
}

TEST(EngineProcess, ChildOfAnotherParentLeavesBeforeExec) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    ShellEngine engine{": > \"$log/ran\"\nexit 0"};
    // Adding 100000 to this process's pid names a process that is not the engine's parent. The
    // child leaves before exec with code 125, so the script never writes "ran".
    engine.start(k_check_mode, ::getpid() + 100000);
    const auto exit = engine.wait_for_exit();
    ASSERT_FALSE(exit);
    EXPECT_EQ(exit.error().exit_code, 125U);
    EXPECT_FALSE(engine.logged("ran"));
}

TEST(EngineProcess, CollectReturnsWhatItHasWhileAGrandchildHoldsTheError) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    // The backgrounded sleep inherits and holds the stderr pipe, so the reader never sees end of
    // file. With the 100 ms collect wait in these limits, the exit report still comes back, with
    // the diagnosis read so far.
    ShellEngine engine{"echo 'error: start wireguard: refused' >&2\n/bin/sleep 30 &\necho $! > \"$log/grandchild\"\nexit 1",
                       EngineLimits{std::chrono::milliseconds(100), std::chrono::milliseconds(100), std::chrono::milliseconds(3000)}};
    // The grandchild outlives the engine by design; it is ended on every path out of the test.
    struct EndsTheGrandchild {
        const ShellEngine& engine;
        // The grandchild's pid is read from the log and killed even when an ASSERT ends the test
        // early. An empty log means it was never started.
        ~EndsTheGrandchild() {
            const std::string grandchild = engine.log("grandchild");
            if (!grandchild.empty()) ::kill(std::stoi(grandchild), SIGKILL);
        }
    } const ends_the_grandchild{engine};
    engine.start();
    // The line is parsed before the exit is collected, so the diagnosis is present regardless of
    // how the reader and the exit race.
    ASSERT_TRUE(testing::wait_until([&] { return snapshot_engine_diagnostic(engine.process()).has_value(); }));
    const auto exit = engine.wait_for_exit();
    ASSERT_FALSE(exit);
    EXPECT_EQ(exit.error().exit_code, 1U);
    ASSERT_TRUE(exit.error().engine_diagnostic);
    EXPECT_EQ(exit.error().engine_diagnostic->failure, StartupFailure::wireguard);
}

// /run is mounted noexec on Debian: a program starts from its sealed image all the same, while a
// script, which can only start from its path, is refused there.
TEST(EngineProcess, StartsAProgramFromItsImageWhereTheRootIsNoexec) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    // Made here: in the child, where the stage roots are mount points, they could not be removed.
    const EngineSource program{testing::read_file("/bin/true")};
    const EngineSource script;
    const auto outcome = testing::run_in_child([&]() -> std::string {
        // Each stage root becomes a noexec tmpfs in a new mount namespace. Making / private first
        // keeps these mounts from propagating outside this child.
        for (const auto* source : {&program, &script}) {
            fs::create_directory(source->root);
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", source->root.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
                return "no mount";
            }
        }
        auto staged_program = stage_engine(k_config, program.settings());
        auto staged_script = stage_engine(k_config, script.settings());
        if (!staged_program || !staged_script) return "not staged";
        std::string text;
        // The ELF program is started from its sealed memory image and exits 0 like /bin/true. The
        // script must start from its path, which lies on the noexec mount, so its start fails with
        // EACCES.
        auto child = start_engine_process(engine_command(*staged_program, k_check_mode));
        if (!child) return "program refused: " + std::to_string(child.error());
        int status = 0;
        ::waitpid(child->pid, &status, 0);
        text += "program " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        const auto refused = start_engine_process(engine_command(*staged_script, k_check_mode));
        text += refused ? " script ran" : " script " + std::to_string(refused.error());
        return text;
    });
    EXPECT_EQ(outcome, "program 0 script " + std::to_string(EACCES));
}

TEST(EngineProcess, StartFailuresCarryTheirStage) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    // A script naming an interpreter that does not exist fails at exec with ENOENT.
    // engine_os_failure turns that errno and a stage into an engine error, whereas spawn_engine
    // reports the engine kind with the default stage of TunnelError::of.
    EngineSource source{"#!/nonexistent\n"};
    auto staged = stage_engine(k_config, source.settings());
    ASSERT_TRUE(staged);
    const auto check = start_engine_process(engine_command(*staged, k_check_mode));
    ASSERT_FALSE(check);
    EXPECT_EQ(engine_os_failure(check.error(), TunnelStage::engine_check),
              (TunnelError{TunnelFailureKind::engine, TunnelStage::engine_check, ENOENT, std::nullopt, std::nullopt}));
    const auto run = spawn_engine(engine_command(*staged, k_run_mode));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), TunnelError::of(TunnelFailureKind::engine));

    // With no child recorded, the reader cannot be spawned, there is nothing to collect, and
    // stop_engine succeeds at once.
    EngineProcess process{std::move(*staged), {}};
    EXPECT_EQ(spawn_engine_stderr_reader(process, TunnelStage::engine_spawn).error(),
              TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_spawn));
    EXPECT_FALSE(collect_engine_stderr(process));
    EXPECT_TRUE(stop_engine(process)) << "nothing to stop";
}

}  // namespace
}  // namespace korvelant::helper
