#pragma once

#include <unistd.h>

#include <cstddef>
#include <expected>

#include "korvelant/core/secret.hpp"
#include "korvelant/runtime/store/store_error.hpp"

namespace korvelant::runtime::store_detail {

// Owns one file descriptor and closes it once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // An error of close itself says nothing useful here: the data was flushed before, or not needed.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Reads an open file to its end into a secret buffer; more than `max_size` bytes is an Io error.
std::expected<core::SecretString, StoreError> read_to_end(int fd, std::size_t max_size);

}  // namespace korvelant::runtime::store_detail
