#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "korvelant/core/unique_fd.hpp"
#include "korvelant/runtime/store/store_error.hpp"

namespace korvelant::runtime {

// Replaces `target` atomically with a file of mode 0600 holding `bytes`. The parent directory is
// created with its missing ancestors (the umask applies) and set to mode 0700 itself. The bytes go
// to a new hidden temporary file beside the target (`.<name>.tmp.<uuid>`), are flushed to stable
// storage, and the temporary file is renamed over the target, so a reader sees the old file or the
// new one, never a part. A failure leaves the old file as it was and removes the temporary file.
// Fails with NoConfigDir when the target names no parent directory (see `private_parent_directory`).
std::expected<void, StoreError> write_private_file(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes);

// The step `write_private_file` ends with, for a directory the caller opened itself: `name` in the
// directory `dir` is replaced by a file of exactly `mode` holding `bytes`, through a new temporary
// file beside it that is flushed and renamed over it. A failure leaves the old file and removes the
// temporary one.
std::expected<void, StoreError> replace_file_at(int dir, const std::filesystem::path& name,
                                                std::span<const std::uint8_t> bytes, mode_t mode);

// Creates `dir` with its missing ancestors (the umask applies to them), opens it, following a
// symbolic link, and sets its own mode to 0700 through that descriptor, which it answers for the
// steps that follow. NoConfigDir when it is the root directory, whatever the path that names it; Io
// on other failures.
std::expected<core::UniqueFd, StoreError> open_private_directory(const std::filesystem::path& dir);

// The directory `write_private_file` writes into, or nothing when the target has none: an empty
// path, a path that ends in a separator or is the root, a bare file name (no directory was given),
// or a file directly in the root directory (whose mode must never become 0700).
std::optional<std::filesystem::path> private_parent_directory(const std::filesystem::path& target);

// The temporary file name for `target`: "." + its file name + ".tmp." + a fresh version 4 UUID.
// A file name that is missing, "." or "..", or not valid UTF-8 is replaced by "state".
std::string private_temporary_name(const std::filesystem::path& target);

}  // namespace korvelant::runtime
