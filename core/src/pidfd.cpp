/*
 * Wraps the Linux pidfd system calls and waits, with a time limit, for the process behind a pidfd
 * to exit. wait_pidfd_exit polls the descriptor for readability and retries after signal
 * interruptions until one fixed deadline passes.
 */
#include "korvelant/core/pidfd.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvelant::core {

// Flags are always zero; the raw syscall result is returned unchanged.
int pidfd_open(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

int pidfd_send_signal(int pidfd, int signal) noexcept {
    // Null info and zero flags are passed, so only the signal number is supplied.
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

std::expected<PidfdWait, int> wait_pidfd_exit(int pidfd, std::chrono::nanoseconds limit) noexcept {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    // A limit past the clock's range waits as long as the clock can count.
    const auto deadline = limit >= clock::time_point::max() - start ? clock::time_point::max() : start + limit;
    for (;;) {
        const auto now = clock::now();
        const auto remaining = now < deadline ? deadline - now : clock::duration::zero();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
        // poll takes an int of milliseconds, so longer waits are clamped to INT_MAX. Truncation
        // rounds a remaining time under 1 ms down to 0, and poll then returns at once.
        const int timeout = static_cast<int>(std::min<std::int64_t>(ms, 2147483647));
        pollfd entry{pidfd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeout);
        if (ready > 0) {
            if (entry.revents & (POLLIN | POLLHUP)) return PidfdWait::exited;
            // Readiness without POLLIN or POLLHUP, such as POLLERR alone, is reported as an error
            // with code 0, because poll sets no errno for it.
            return std::unexpected(0);
        }
        if (ready == 0) return PidfdWait::running;
        const int error = errno;
        if (error != EINTR) return std::unexpected(error);
        // After EINTR the loop recomputes the remaining time from the same deadline, so
        // interruptions never lengthen the total wait.
        if (clock::now() >= deadline) return PidfdWait::running;
    }
}

}  // namespace korvelant::core
