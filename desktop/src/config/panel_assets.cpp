/*
 * Looks up embedded panel files by path and inflates their Brotli streams under a size cap.
 * decompress_brotli gives the decoder the whole input at once and drains the output in 16 KiB
 * chunks. It fails on a truncated stream, on trailing bytes, on decoder errors or on output beyond
 * the limit.
 */
#include "korvelant/desktop/config/panel_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace korvelant::desktop {
namespace {

// Lets unique_ptr destroy the decoder on every return path.
struct DecoderFree {
    void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

const PanelAsset* find_panel_asset(const PanelAssetTable& table, std::string_view path) {
    auto entry = std::ranges::find(table.entries, path, &PanelAsset::key);
    return entry == table.entries.end() ? nullptr : &*entry;
}

std::expected<std::string, std::string> decompress_brotli(std::span<const unsigned char> stream, std::size_t limit) {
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
        // Checked before appending, so the result never goes past limit; with a limit of 20000, a
        // first full chunk of 16384 passes and a second full chunk, 32768 in total, fails.
        if (out.size() + produced > limit) return std::unexpected(std::string{"the file is larger than its limit"});
        out.append(reinterpret_cast<const char*>(chunk.data()), produced);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (available_in != 0) return std::unexpected(std::string{"bytes after the end of the stream"});
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                // The output chunk filled up; the loop empties it again, with the input pointer
                // left where the decoder stopped.
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                return std::unexpected(std::string{"the stream is cut short"});
            case BROTLI_DECODER_RESULT_ERROR:
                return std::unexpected(std::string{BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))});
        }
    }
}

}  // namespace korvelant::desktop
