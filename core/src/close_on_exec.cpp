/*
 * Sets FD_CLOEXEC on a descriptor while keeping its other descriptor flags; false when either
 * fcntl call fails.
 */
#include "korvelant/core/close_on_exec.hpp"

#include <fcntl.h>

namespace korvelant::core {

bool set_close_on_exec(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace korvelant::core
