#include "korvelant/core/fatal.hpp"

#include <unistd.h>

#include "korvelant/core/fd_io.hpp"

namespace korvelant::core {

void fatal(std::string_view message) noexcept {
    // Nothing is left to do about a failed write: the exit status still tells.
    static_cast<void>(write_all(STDERR_FILENO, message));
    static_cast<void>(write_all(STDERR_FILENO, "\n"));
    ::_exit(101);
}

}  // namespace korvelant::core
