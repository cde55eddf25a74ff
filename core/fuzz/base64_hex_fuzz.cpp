// Strict base64 and hex decoding: every accepted text is the one encoding of its bytes, so encoding
// the decoded bytes gives the text back (hex in lower case).

#include <algorithm>

#include "korvelant/core/encoding.hpp"
#include "korvelant/core/text.hpp"
#include "korvelant/fuzz/fuzz.hpp"

namespace core = korvelant::core;
using korvelant::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    const std::string_view text = input.text();

    if (const auto bytes = core::base64_decode(text)) {
        check(core::base64_encode(*bytes) == text, "base64 decodes to bytes that encode differently");
        check(core::base64_encode_secret(*bytes).view() == text, "secret base64 encodes differently");
    }
    if (const auto bytes = core::hex_decode(text)) {
        check(bytes->size() * 2 == text.size(), "hex decodes to the wrong length");
        check(core::hex_lower(*bytes) == core::ascii_lower(text), "hex decodes to bytes that encode differently");
        check(core::hex_lower_secret(*bytes).view() == core::ascii_lower(text), "secret hex encodes differently");
    }
    // Any bytes encode and decode back.
    const auto encoded = core::base64_encode(input.bytes());
    const auto decoded = core::base64_decode(encoded);
    check(decoded && std::ranges::equal(*decoded, input.bytes()), "base64 of bytes does not decode back");
    return 0;
}
