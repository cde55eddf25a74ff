#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvelant/core/json.hpp"
#include "korvelant/core/time.hpp"
#include "korvelant/core/uuid.hpp"
#include "korvelant/runtime/store/store_error.hpp"

namespace korvelant::runtime {

// The preferences and the non-secret data of the activated device, kept in config.json. The
// device and lease tokens never belong here (see stored_secrets.hpp).
struct StoredState {
    bool automatic = true;
    bool start_at_login = false;
    bool relaunch_notice_acked = false;
    std::optional<core::Uuid> device_id;
    std::optional<std::string> relay_host;
    std::optional<std::uint16_t> relay_port;
    std::optional<core::UtcTime> lease_expires_at;
    std::optional<std::string> account_email;

    bool operator==(const StoredState&) const = default;
};

inline constexpr std::string_view k_state_file_name = "config.json";

// The file form: an indented object with all eight keys in field order, absent values as null,
// and no line feed after the closing brace.
std::string encode_stored_state(const StoredState& state);

// One object with whitespace around it; unknown keys are skipped, missing keys take their
// defaults, a repeated key or a value of the wrong type or range is an error.
std::expected<StoredState, core::json::Error> parse_stored_state(std::string_view text);

// Reads `config_dir`/config.json. Never fails: a missing, unreadable or invalid file gives the
// default record, silently, and stays on disk until the next save replaces it.
StoredState load_stored_state(const std::filesystem::path& config_dir);

// Writes `config_dir`/config.json through the descriptor of `open_private_directory` (the directory
// made, then set to mode 0700; NoConfigDir for the root directory), as `replace_file_at` does.
std::expected<void, StoreError> save_stored_state(const std::filesystem::path& config_dir,
                                                  const StoredState& state);

}  // namespace korvelant::runtime
