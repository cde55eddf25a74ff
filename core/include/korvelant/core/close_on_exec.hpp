#pragma once

namespace korvelant::core {

// Sets close-on-exec on a descriptor that was made without it (Boost 1.81 creates and accepts
// sockets without it): no child process may inherit the control channel. False when fcntl fails.
bool set_close_on_exec(int fd) noexcept;

}  // namespace korvelant::core
