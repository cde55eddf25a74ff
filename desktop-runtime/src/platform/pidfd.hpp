#pragma once

#include <cstdint>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvelant::runtime::detail {

// The raw system calls, so that a kernel without them answers ENOSYS whatever the C library knows.
inline int pidfd_open(std::uint32_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
}

inline int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

}  // namespace korvelant::runtime::detail
