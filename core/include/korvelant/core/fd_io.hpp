#pragma once

// Whole reads and writes on a descriptor, for the small local files and pipes the programs read and
// write themselves: one bounded read and one write-all, so every caller handles short counts and
// interruptions the same way.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "korvelant/core/secret.hpp"

namespace korvelant::core {

// What a read does when a signal interrupts it (EINTR).
enum class OnInterrupt : std::uint8_t {
    retry,  // read again
    fail,   // give up with EINTR
};

// Reads from `fd` until `into` is full or the file ends. Answers the number of bytes read, or the
// errno of the read that failed.
std::expected<std::size_t, int> read_at_most(int fd, std::span<std::uint8_t> into,
                                             OnInterrupt on_interrupt = OnInterrupt::retry) noexcept;

// Reads from `fd` until the file ends or `limit` bytes have come, into a secret buffer that grows
// with what arrives: nothing of `limit` bytes is allocated up front. To tell a file of exactly
// `limit` bytes from a longer one, ask for one byte more. Answers the errno of a read that failed.
std::expected<SecretString, int> read_at_most(int fd, std::size_t limit, OnInterrupt on_interrupt = OnInterrupt::retry);

// Writes all of `bytes`, going on after short and interrupted writes. Answers the errno of the write
// that failed, or 0 when a write took no bytes at all.
std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) noexcept;
inline std::expected<void, int> write_all(int fd, std::string_view text) noexcept {
    return write_all(fd, as_bytes(text));
}

}  // namespace korvelant::core
