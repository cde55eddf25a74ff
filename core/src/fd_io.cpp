/*
 * Wraps read and write on raw descriptors, looping over short transfers and reporting failures as
 * errno in an expected. The buffer-limited read builds on the span read, and the bytes it collects
 * land in a SecretString with the staging chunk wiped afterwards.
 */
#include "korvelant/core/fd_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace korvelant::core {

std::expected<std::size_t, int> read_at_most(int fd, std::span<std::uint8_t> into, OnInterrupt on_interrupt) noexcept {
    std::size_t total = 0;
    // Stops when the span is full or at end of file, so a short count means end of file; with
    // OnInterrupt other than retry, EINTR is returned as an error, and an error also drops the
    // count of bytes read before it.
    while (total < into.size()) {
        const ssize_t n = ::read(fd, into.data() + total, into.size() - total);
        if (n < 0) {
            if (errno == EINTR && on_interrupt == OnInterrupt::retry) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

std::expected<SecretString, int> read_at_most(int fd, std::size_t limit, OnInterrupt on_interrupt) {
    SecretString text;
    std::array<std::uint8_t, 4096> chunk{};
    std::expected<SecretString, int> outcome;
    for (;;) {
        // want shrinks to what the limit still allows, so at most limit bytes are read and the
        // subtraction never underflows.
        const std::size_t want = std::min(chunk.size(), limit - text.size());
        if (want == 0) break;
        auto got = read_at_most(fd, std::span{chunk.data(), want}, on_interrupt);
        if (!got) {
            outcome = std::unexpected(got.error());
            break;
        }
        text.append(as_text(std::span{chunk.data(), *got}));
        // A short chunk means end of file, so no further read is tried.
        if (*got < want) break;
    }
    secure_wipe(chunk.data(), chunk.size());
    if (outcome) outcome = std::move(text);
    return outcome;
}

std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // A write that takes nothing would loop forever, so it is reported as error 0.
        if (n == 0) return std::unexpected(0);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace korvelant::core
