#include "korvelant/core/fatal.hpp"

#include <unistd.h>

#include <cerrno>

namespace korvelant::core {
namespace {

void write_all(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void fatal(std::string_view message) noexcept {
    write_all(STDERR_FILENO, message.data(), message.size());
    write_all(STDERR_FILENO, "\n", 1);
    ::_exit(101);
}

}  // namespace korvelant::core
