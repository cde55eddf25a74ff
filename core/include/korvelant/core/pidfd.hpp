#pragma once

// Process descriptors: a handle on one process that cannot come to name another one once the
// process has gone and its id is reused.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>

namespace korvelant::core {

// The raw system calls, so that a kernel without them answers ENOSYS whatever the C library knows.
// -1 with errno set on failure.
int pidfd_open(pid_t pid) noexcept;
int pidfd_send_signal(int pidfd, int signal) noexcept;

enum class PidfdWait : std::uint8_t { exited, running };

// Waits up to `limit` for the process to exit (the descriptor turns readable); interruptions by a
// signal wait on for the rest of the limit. Fails with the error number of the wait, or with 0 when
// the descriptor reports an error condition instead of an exit.
std::expected<PidfdWait, int> wait_pidfd_exit(int pidfd, std::chrono::nanoseconds limit) noexcept;

}  // namespace korvelant::core
