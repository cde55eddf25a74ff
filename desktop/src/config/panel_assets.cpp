#include "korvelant/desktop/config/panel_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace korvelant::desktop {

const PanelAsset* find_panel_asset(const PanelAssetTable& table, std::string_view path) {
    auto entry = std::ranges::find(table.entries, path, &PanelAsset::key);
    return entry == table.entries.end() ? nullptr : &*entry;
}

std::expected<std::vector<unsigned char>, std::string> decompress_panel_asset(const PanelAsset& asset) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder{
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance};
    if (!decoder) return std::unexpected(std::string{"could not create a brotli decoder"});
    std::vector<unsigned char> out;
    std::size_t available_in = asset.brotli.size();
    const std::uint8_t* next_in = asset.brotli.data();
    for (;;) {
        unsigned char chunk[16384];
        std::size_t available_out = sizeof chunk;
        std::uint8_t* next_out = chunk;
        auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out,
                                                    nullptr);
        const std::size_t produced = sizeof chunk - available_out;
        if (out.size() + produced > k_max_panel_asset_size) {
            return std::unexpected(std::string{"embedded file too large: "} + std::string{asset.key});
        }
        out.insert(out.end(), chunk, chunk + produced);
        if (result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0) return out;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        return std::unexpected(std::string{"damaged embedded file: "} + std::string{asset.key});
    }
}

}  // namespace korvelant::desktop
