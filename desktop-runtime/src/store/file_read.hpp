#pragma once

#include <cstddef>
#include <expected>

#include "korvelant/core/secret.hpp"
#include "korvelant/runtime/store/store_error.hpp"

namespace korvelant::runtime::store_detail {

// Reads an open file to its end into a secret buffer; more than `max_size` bytes is an Io error.
std::expected<core::SecretString, StoreError> read_to_end(int fd, std::size_t max_size);

}  // namespace korvelant::runtime::store_detail
