#pragma once

// What the application's URI scheme answers: an embedded file, decompressed, with its content type
// and the content security policy; 404 for any other path. The policy goes with every answer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "korvelant/desktop/config/shell_config.hpp"

namespace korvelant::desktop {

struct AssetResponse {
    int status = 404;
    std::string content_type;
    std::string body;
    std::string content_security_policy;
};

AssetResponse serve_asset(const ShellConfig& config, std::string_view path);

// The policy as served: the configured text with the script digest added to script-src.
std::string served_content_security_policy(const ShellConfig& config);

// By the key's extension; `text/javascript` for the panel's module.
std::string_view content_type_for(std::string_view key);

// The largest file an embedded entry may decompress to.
inline constexpr std::size_t k_asset_size_limit = 16 * 1024 * 1024;

// One whole brotli stream, at most `limit` bytes once decompressed.
std::expected<std::string, std::string> decompress_brotli(std::span<const std::uint8_t> stream,
                                                          std::size_t limit = k_asset_size_limit);

}  // namespace korvelant::desktop
