#pragma once
// The panel's embedded files: each one brotli stream keyed by the path the web view asks for,
// and the digest of the script as served, for the page's script sources.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvelant::desktop {

struct PanelAsset {
    std::string_view key;
    std::span<const unsigned char> brotli;
};

struct PanelAssetTable {
    std::span<const PanelAsset> entries;
    // SHA-256 of the decompressed script, standard base64 (44 characters).
    std::string_view script_digest;
};

// The table the build step generated from web/.
PanelAssetTable panel_asset_table();

// The entry whose key equals the path, or null.
const PanelAsset* find_panel_asset(const PanelAssetTable& table, std::string_view path);

// The largest file the panel embeds is a font of some tens of kilobytes; a stream that would
// decompress past this is damaged.
inline constexpr std::size_t k_max_panel_asset_size = 4 * 1024 * 1024;

// One whole brotli stream, at most `limit` bytes once decompressed; an error text when the stream is
// damaged, cut short, followed by other bytes or too large.
std::expected<std::string, std::string> decompress_brotli(std::span<const unsigned char> stream,
                                                          std::size_t limit = k_max_panel_asset_size);

}  // namespace korvelant::desktop
