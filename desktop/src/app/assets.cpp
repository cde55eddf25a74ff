/*
 * Serves the panel's bundled files. A request path is looked up among the configuration's assets,
 * the entry's Brotli bytes are decompressed, and the content type is chosen from the key's
 * extension. Every response carries the served content security policy, whether or not the file
 * was found.
 */
#include "korvelant/desktop/app/assets.hpp"

#include <array>

namespace korvelant::desktop {

std::string_view content_type_for(std::string_view key) {
    // Each key is checked against these suffixes in order; a key with none of them, such as
    // "logo.webp", gets application/octet-stream.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 6> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".woff2", "font/woff2"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
    }};
    for (const auto& [extension, type] : types) {
        if (key.ends_with(extension)) return type;
    }
    return "application/octet-stream";
}

AssetResponse serve_asset(const ShellConfig& config, std::string_view path) {
    AssetResponse response;
    response.content_security_policy = served_content_security_policy(config);
    const PanelAsset* asset = find_panel_asset(config.assets, path);
    // An unknown path returns the response as first built, with only the policy filled in.
    if (asset == nullptr) return response;
    auto body = decompress_brotli(asset->brotli);
    // A damaged entry is a broken build; the page simply does not get it.
    if (!body) return response;
    response.status = 200;
    response.content_type = content_type_for(asset->key);
    response.body = std::move(*body);
    return response;
}

}  // namespace korvelant::desktop
