#include "korvelant/desktop/app/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace korvelant::desktop {

namespace {

struct DecoderFree {
    void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::string_view content_type_for(std::string_view key) {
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

std::string served_content_security_policy(const ShellConfig& config) {
    if (!config.script_hash) return config.content_security_policy;
    // Directives are separated by "; "; the digest joins the sources of script-src.
    std::string_view rest = config.content_security_policy;
    std::string policy;
    while (!rest.empty()) {
        const auto end = rest.find("; ");
        const auto directive = rest.substr(0, end);
        if (!policy.empty()) policy += "; ";
        policy += directive;
        if (directive == "script-src" || directive.starts_with("script-src ")) policy += " " + *config.script_hash;
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    }
    return policy;
}

std::expected<std::string, std::string> decompress_brotli(std::span<const std::uint8_t> stream, std::size_t limit) {
    std::unique_ptr<BrotliDecoderState, DecoderFree> decoder{BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)};
    if (!decoder) return std::unexpected(std::string{"out of memory"});
    std::string out;
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::array<std::uint8_t, 16384> chunk{};
    while (true) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        const auto result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        const std::size_t produced = chunk.size() - available_out;
        if (out.size() + produced > limit) return std::unexpected(std::string{"the file is larger than its limit"});
        out.append(reinterpret_cast<const char*>(chunk.data()), produced);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (available_in != 0) return std::unexpected(std::string{"bytes after the end of the stream"});
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                return std::unexpected(std::string{"the stream is cut short"});
            case BROTLI_DECODER_RESULT_ERROR:
                return std::unexpected(std::string{BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))});
        }
    }
}

AssetResponse serve_asset(const ShellConfig& config, std::string_view path) {
    AssetResponse response;
    response.content_security_policy = served_content_security_policy(config);
    for (const auto& asset : config.assets) {
        if (asset.key != path) continue;
        auto body = decompress_brotli(asset.brotli);
        // A damaged entry is a broken build; the page simply does not get it.
        if (!body) return response;
        response.status = 200;
        response.content_type = content_type_for(asset.key);
        response.body = std::move(*body);
        return response;
    }
    return response;
}

}  // namespace korvelant::desktop
