/*
 * Exercises how LinuxPlatform and spawn_detached start Discord: which arguments each install type
 * gets, what the child inherits, and how start failures read. FakeDiscordInstall puts the fake
 * client in a temporary directory. Its record file shows the argv, ids, open descriptors and
 * signal masks the client started with, and wait_for_record and wait_until poll for them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include "korvelant/runtime/platform/discord_launch.hpp"
#include "korvelant/runtime/platform/linux_platform.hpp"
#include "test_support.hpp"

namespace korvelant::runtime {
namespace {

using namespace korvelant::testing;
namespace fs = std::filesystem;

// The /proc entry stays until the process is reaped, so a zombie still counts as present.
bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Signal bit of a /proc status mask.
bool has_signal(const std::string& hex_mask, int signal) {
    // Bit n-1 of the hex mask stands for signal n, as in the SigBlk and SigIgn fields of /proc
    // status; for example SIGTERM, 15, is bit 14.
    return (std::stoull(hex_mask, nullptr, 16) >> (signal - 1)) & 1U;
}

TEST(Launch, ArgumentsFollowTheInstallType) {
    struct Case {
        std::string name;
        DiscordInstallType type;
        bool direct;
        std::vector<std::string> argv;
    };
    // Only direct launches add flags, and for snap --url and -- follow --no-proxy-server.
    const Case cases[] = {
        {"native direct", DiscordInstallType::native, true, {"--no-proxy-server"}},
        {"snap direct", DiscordInstallType::snap, true, {"--no-proxy-server", "--url", "--"}},
        {"native plain", DiscordInstallType::native, false, {}},
        {"snap plain", DiscordInstallType::snap, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDiscordInstall install("discord", "exit-after-ms 0\n");
        // The first candidate does not exist, so the search falls through to the fake. The absent
        // entry's snap type must not leak into the arguments.
        LinuxPlatform platform(
            {.proc_root = "/proc",
             .launchers = {{(install.dir() / "absent").string(), DiscordInstallType::snap},
                           {install.binary().string(), c.type}}},
            std::nullopt);
        ASSERT_TRUE(c.direct ? platform.launch_discord_direct() : platform.launch_discord());
        const auto record = wait_for_record(install.record());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->argv, c.argv);
        // The fake exits at once; waiting until it is gone shows it was reaped before the next
        // case starts.
        EXPECT_TRUE(wait_until([&] { return gone(record->pid()); }));
    }
}

TEST(Launch, ChildIsDetachedCleanAndReaped) {
    FakeDiscordInstall install("Discord", "exit-after-ms 0\n");
    LinuxPlatform platform({.proc_root = "/proc", .launchers = {{install.binary().string(), DiscordInstallType::native}}},
                           std::nullopt);

    // What a GUI program may have around it: an ignored SIGPIPE and SIGTERM, a blocked signal and
    // a descriptor without close-on-exec.
    struct sigaction ignore {};
    // Ignored dispositions, the signal mask and descriptors without close-on-exec all survive fork
    // and exec. The launcher must therefore reset or close them for the expectations below to
    // hold.
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {}, old_term {};
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    ::sigaction(SIGTERM, &ignore, &old_term);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    // Opened without O_CLOEXEC, so it reaches the child unless the launcher closes it.
    const int leaked = ::open("/dev/null", O_RDONLY);

    const auto launched = platform.launch_discord_direct();

    ::close(leaked);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    // The assertion comes only after everything is restored, so a failed launch cannot leave these
    // settings changed for later tests.
    ASSERT_TRUE(launched);

    const auto record = wait_for_record(install.record());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("fds"), "0,1,2");
    // Session and process group ids equal to the child's own pid mean it leads a new session,
    // apart from the test's.
    EXPECT_EQ(record->at("sid"), std::to_string(record->pid()));
    EXPECT_EQ(record->at("pgid"), std::to_string(record->pid()));
    EXPECT_NE(record->at("sid"), std::to_string(::getsid(0)));
    // An all-zero blocked mask shows that SIGUSR1 was unblocked again.
    EXPECT_EQ(std::stoull(record->at("sigblk"), nullptr, 16), 0U);
    EXPECT_FALSE(has_signal(record->at("sigign"), SIGPIPE));
    EXPECT_FALSE(has_signal(record->at("sigign"), SIGTERM));
    // SIGCHLD must not be ignored in the client either.
    EXPECT_FALSE(has_signal(record->at("sigign"), SIGCHLD));
    // The fake exits at once; the adapter's own waiter reaps it, so no zombie stays behind.
    EXPECT_TRUE(wait_until([&] { return gone(record->pid()); }));
}

TEST(Launch, StartFailuresCarryTheSystemText) {
    TempDir dir;
    write_file(dir / "not-executable", "x", 0644);
    write_file(dir / "not-a-program", "just text\n", 0755);
    struct Case {
        std::string name;
        std::string path;
        std::string text;
    };
    // The paths skip the launcher search, so each failure is met only when spawn_detached starts
    // the program. The rendered text is the system message followed by the errno in parentheses.
    const Case cases[] = {
        {"execute bit removed after the lookup", (dir / "not-executable").string(),
         "could not start Discord: Permission denied (os error 13)"},
        {"removed after the lookup", (dir / "missing").string(),
         "could not start Discord: No such file or directory (os error 2)"},
        {"not a program", (dir / "not-a-program").string(), "could not start Discord: Exec format error (os error 8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = spawn_detached(c.path, {"--no-proxy-server"});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().render(), c.text);
    }
    // An empty candidate list makes both launch forms fail with launcher_unavailable.
    LinuxPlatform none({.proc_root = "/proc", .launchers = {}}, std::nullopt);
    EXPECT_EQ(none.launch_discord().error(), DiscordProcessError::launcher_unavailable());
    EXPECT_EQ(none.launch_discord_direct().error(), DiscordProcessError::launcher_unavailable());
}

}  // namespace
}  // namespace korvelant::runtime
