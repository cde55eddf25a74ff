/*
 * Tests the recovery stop on Linux. stop_discord_for_recovery checks that a DiscordProcess still
 * names the same live client, sends SIGTERM and waits up to a limit for the exit. It keeps a
 * record in a recovery slot, which recovery_exit_status reads and clear_recovery empties. A
 * CancelToken cancelled before the call stops it from signalling, and the token's state also shows
 * in the status. RecoverySlot and wait_pidfd_exit are checked directly too, including a slot whose
 * lock holder threw. The test spawns real fake clients, reaps them itself and reads the real
 * /proc.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/syscall.h>

#include "korvelant/runtime/platform/linux_platform.hpp"
#include "test_support.hpp"

namespace korvelant::runtime {
namespace {

using namespace korvelant::testing;
using std::chrono::milliseconds;

// Reads the real /proc with no uid given, so the test's own children qualify.
LinuxPlatform real_proc_platform() { return LinuxPlatform({.proc_root = "/proc", .launchers = {}}, std::nullopt); }

// Builds the identity that the stop checks: the pid plus the start time read now from /proc, with
// no PAC URL.
DiscordProcess process_of(const FakeDiscordChild& child) {
    return DiscordProcess{std::nullopt, start_time_of(child.pid()), static_cast<std::uint32_t>(child.pid())};
}

// Calls value() on the result, so each caller expects the status call to succeed.
RecoveryStatus status_of(const LinuxPlatform& platform) { return platform.recovery_exit_status().value(); }

// Copies share one flag: a cancel through either copy is seen by both, a second cancel keeps it
// set, and same_as tells copies from a separate new token.
TEST(CancelTokenTest, CopiesShareOneFlagThatStaysSet) {
    CancelToken token;
    const CancelToken copy = token;
    EXPECT_FALSE(copy.is_cancelled());
    token.cancel();
    EXPECT_TRUE(copy.is_cancelled());
    token.cancel();
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(CancelToken{}.is_cancelled());
    EXPECT_TRUE(copy.same_as(token));
    EXPECT_FALSE(copy.same_as(CancelToken{}));
}

TEST(SafeStop, SignalsRecordsAndReportsTheExit) {
    FakeDiscordInstall install;
    FakeDiscordChild child(install, {});
    ASSERT_TRUE(child.ready());
    auto platform = real_proc_platform();
    CancelToken token;
    // Sixty seconds is only an upper bound; the child exits on SIGTERM, so the call returns
    // signalled as soon as the exit is seen.
    EXPECT_EQ(platform.stop_discord_for_recovery(process_of(child), std::chrono::seconds(60), token).value(),
              StopOutcome::signalled);
    // Ended by SIGTERM and not yet reaped: the descriptor already reports the exit.
    EXPECT_EQ(status_of(platform), (RecoveryStatus{RecoveryState::exited, false}));
    // The second status field follows the token passed to the stop, even when the token is
    // cancelled after the stop returned.
    token.cancel();
    EXPECT_EQ(status_of(platform), (RecoveryStatus{RecoveryState::exited, true}));
    child.reap();
    // The record stays after the exit until it is cleared, and clearing twice is fine.
    EXPECT_EQ(status_of(platform).state, RecoveryState::exited);
    EXPECT_TRUE(platform.clear_recovery());
    EXPECT_TRUE(platform.clear_recovery());
    EXPECT_EQ(status_of(platform), (RecoveryStatus{RecoveryState::not_owned, false}));
}

// Identity means pid plus start time. A start time off by one, or a pid held by a program other
// than the client, fails with identity_changed. The child keeps running and the slot stays empty.
TEST(SafeStop, RefusesAProcessThatIsNotTheSameAnyMore) {
    FakeDiscordInstall install;
    FakeDiscordChild child(install, {});
    ASSERT_TRUE(child.ready());
    auto platform = real_proc_platform();

    auto later = process_of(child);
    // Shifting the start time by one makes the request look like a different process that reuses
    // the same pid.
    later.start_time += 1;
    auto result = platform.stop_discord_for_recovery(later, milliseconds(0), CancelToken{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DiscordProcessError::identity_changed());

    // A process of another program behind the pid.
    const DiscordProcess self{std::nullopt, start_time_of(::getpid()), static_cast<std::uint32_t>(::getpid())};
    result = platform.stop_discord_for_recovery(self, milliseconds(0), CancelToken{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DiscordProcessError::identity_changed());

    EXPECT_TRUE(child.running());
    EXPECT_EQ(status_of(platform).state, RecoveryState::not_owned);
}

// A zombie counts as a changed identity, while a pid with no process at all gives already_exited.
// Neither case leaves a record in the slot.
TEST(SafeStop, ExitedProcesses) {
    auto platform = real_proc_platform();
    FakeDiscordInstall install;
    {
        // Ended but not yet reaped: a zombie is not the client any more.
        FakeDiscordChild child(install, {});
        ASSERT_TRUE(child.ready());
        const auto process = process_of(child);
        ::kill(child.pid(), SIGKILL);
        // Waiting until running() sees state Z or X makes sure the stop meets a zombie, not a
        // process that is still dying.
        ASSERT_TRUE(wait_until([&] { return !child.running(); }));
        const auto result = platform.stop_discord_for_recovery(process, milliseconds(0), CancelToken{});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), DiscordProcessError::identity_changed());
    }
    {
        FakeDiscordChild child(install, {});
        ASSERT_TRUE(child.ready());
        const auto process = process_of(child);
        // Once reaped, the pid has no /proc entry, and the stop reports already_exited rather than
        // an error.
        child.kill_and_reap();
        EXPECT_EQ(platform.stop_discord_for_recovery(process, milliseconds(0), CancelToken{}).value(),
                  StopOutcome::already_exited);
    }
    EXPECT_EQ(status_of(platform).state, RecoveryState::not_owned);
}

// A token cancelled beforehand makes the stop return cancelled before any signal, so nothing is
// recorded.
TEST(SafeStop, CancelledTokenSignalsNothing) {
    FakeDiscordInstall install;
    FakeDiscordChild child(install, {});
    ASSERT_TRUE(child.ready());
    auto platform = real_proc_platform();
    CancelToken token;
    token.cancel();
    EXPECT_EQ(platform.stop_discord_for_recovery(process_of(child), milliseconds(0), token).value(),
              StopOutcome::cancelled);
    EXPECT_TRUE(child.running());
    EXPECT_EQ(status_of(platform).state, RecoveryState::not_owned);
}

// The first child ignores SIGTERM, so the first stop returns signalled and records it as running.
// The second stop, for another process, also returns signalled while the record is held, yet that
// process keeps running and the record still names the first one.
TEST(SafeStop, IgnoredSigtermLeavesItRunningAndASecondStopTouchesNothing) {
    FakeDiscordInstall stubborn_install("Discord", "ignore-term\n");
    FakeDiscordChild stubborn(stubborn_install, {});
    FakeDiscordInstall other_install;
    FakeDiscordChild other(other_install, {});
    ASSERT_TRUE(stubborn.ready());
    ASSERT_TRUE(other.ready());
    auto platform = real_proc_platform();

    // A zero wait still signals and polls once.
    EXPECT_EQ(platform.stop_discord_for_recovery(process_of(stubborn), milliseconds(0), CancelToken{}).value(),
              StopOutcome::signalled);
    EXPECT_EQ(status_of(platform).state, RecoveryState::running);
    EXPECT_EQ(platform.stop_discord_for_recovery(process_of(other), milliseconds(0), CancelToken{}).value(),
              StopOutcome::signalled);
    EXPECT_TRUE(other.running());
    EXPECT_TRUE(stubborn.running());

    // The record is still the first process's: it reports that one's exit.
    ::kill(stubborn.pid(), SIGKILL);
    // SIGKILL cannot be ignored, so the recorded first process ends and the status turns exited,
    // while the second process is untouched.
    ASSERT_TRUE(wait_until([&] { return status_of(platform).state == RecoveryState::exited; }));
    EXPECT_TRUE(other.running());
}

TEST(SafeStop, TheStatusSeesTheRecordWhileTheStopWaits) {
    FakeDiscordInstall install("Discord", "ignore-term\n");
    FakeDiscordChild child(install, {});
    ASSERT_TRUE(child.ready());
    auto platform = real_proc_platform();
    // A wait far beyond the test's own limit: were the lock held across it, the status calls
    // below would block until the test is killed.
    auto stop = std::async(std::launch::async, [&] {
        return platform.stop_discord_for_recovery(process_of(child), std::chrono::hours(1), CancelToken{});
    });
    // Not an ASSERT: the child must be killed below, or the stop would wait out its hour.
    EXPECT_TRUE(wait_until([&] { return status_of(platform).state == RecoveryState::running; }));
    // Clearing during the wait drops only the slot's reference to the descriptor.
    EXPECT_TRUE(platform.clear_recovery());
    // Killing the child ends the hour-long wait early. The stop still returns signalled although
    // its record was cleared meanwhile, and the slot then stays not_owned.
    child.kill_and_reap();
    EXPECT_EQ(stop.get().value(), StopOutcome::signalled);
    EXPECT_EQ(status_of(platform).state, RecoveryState::not_owned);
}

// A holder that throws under the slot's lock leaves the slot unusable. Status, clear and stop then
// all return the same stop_failed error.
TEST(SafeStop, AFailedHolderLeavesTheSlotUnusableForGood) {
    RecoverySlot slot;
    EXPECT_THROW(slot.with_lock_for_test([](auto&) { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
    const auto expected = DiscordProcessError::stop_failed("Discord recovery ownership is unavailable");
    EXPECT_EQ(slot.exit_status().error(), expected);
    EXPECT_EQ(slot.clear().error(), expected);
    // The lookup callback returns nullopt for any pid, so the expected ownership error can come
    // only from the slot's state.
    const auto stop = slot.stop(DiscordProcess{std::nullopt, 1, static_cast<std::uint32_t>(::getpid())},
                                milliseconds(0), CancelToken{}, [](std::uint32_t) { return std::nullopt; });
    EXPECT_EQ(stop.error(), expected);
    // render puts "could not safely stop Discord: " before the stop_failed message.
    EXPECT_EQ(stop.error().render(), "could not safely stop Discord: Discord recovery ownership is unavailable");
}

// wait_pidfd_exit waits on a pidfd for up to the given time. Zero and one millisecond both report
// running for a live child, and after SIGTERM it reports exited.
TEST(WaitExit, ReportsRunningAndExited) {
    FakeDiscordInstall install;
    FakeDiscordChild child(install, {});
    ASSERT_TRUE(child.ready());
    // Opens a pidfd for the child through the raw syscall with no flags.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0U));
    ASSERT_GE(fd, 0);
    const ProcessHandle handle{fd};
    EXPECT_EQ(wait_pidfd_exit(fd, std::chrono::nanoseconds(0)).value(), ExitObservation::running);
    EXPECT_EQ(wait_pidfd_exit(fd, milliseconds(1)).value(), ExitObservation::running);
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(wait_pidfd_exit(fd, std::chrono::seconds(60)).value(), ExitObservation::exited);
    // A descriptor number that is not open gives an event that is no exit.
    int pipe_fds[2] = {-1, -1};
    // Opening a pipe and closing both ends makes pipe_fds[0] a descriptor number that is not open
    // during the wait below.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    const auto closed = wait_pidfd_exit(pipe_fds[0], milliseconds(0));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().render(), "could not safely stop Discord: Could not observe Discord exit");
}

}  // namespace
}  // namespace korvelant::runtime
