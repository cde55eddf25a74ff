/*
 * Converts between UTF-8 bytes and code points and never fails. The decoder accepts only
 * well-formed sequences, with no overlongs, no surrogates and nothing above U+10FFFF, and turns
 * each bad stretch into one U+FFFD. The encoder writes the shortest form. Validation and lossy
 * re-encoding are both built on the decoder.
 */
#include "platform/text.hpp"

#include <cstdint>

namespace korvelant::runtime::detail {

namespace {

bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; }

}  // namespace

std::u32string decode_utf8_lossy(std::string_view bytes, bool* replaced) {
    std::u32string out;
    out.reserve(bytes.size());
    bool any_replaced = false;
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    while (i < bytes.size()) {
        const std::uint8_t b = at(i);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // Length of the sequence and the range the second byte must fall in.
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        char32_t value = 0;
        // Lead bytes C0 and C1 could only start overlong 2-byte forms, so two-byte leads start at
        // C2.
        if (in(b, 0xC2, 0xDF)) {
            need = 1;
            value = b & 0x1F;
        } else if (in(b, 0xE0, 0xEF)) {
            need = 2;
            value = b & 0x0F;
            // After E0, a second byte of at least A0 rules out overlongs. After ED, a cap of 9F
            // excludes the surrogates D800 to DFFF.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (in(b, 0xF0, 0xF4)) {
            need = 3;
            value = b & 0x07;
            // After F0, a second byte of at least 90 rules out overlongs. After F4, a cap of 8F
            // keeps the value at or below U+10FFFF.
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes (80 to BF) and F5 to FF are each replaced one byte at a
            // time.
            out.push_back(U'\uFFFD');
            any_replaced = true;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool complete = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            const std::uint8_t first_lo = k == 0 ? lo : 0x80;
            const std::uint8_t first_hi = k == 0 ? hi : 0xBF;
            if (j >= bytes.size() || !in(at(j), first_lo, first_hi)) {
                complete = false;
                break;
            }
            value = (value << 6) | (at(j) & 0x3F);
        }
        if (!complete) {
            // The valid prefix read so far is one maximal invalid subsequence.
            out.push_back(U'\uFFFD');
            any_replaced = true;
            // Only the matched bytes are skipped, so the offending byte starts the next round. For
            // example, E2 82 41 gives U+FFFD and then 'A'.
            i = j;
            continue;
        }
        out.push_back(value);
        i = j;
    }
    if (replaced) *replaced = any_replaced;
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) {
        // Each code point takes its shortest form. For example, U+00E9 becomes C3 A9.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) { return encode_utf8(decode_utf8_lossy(bytes)); }

bool is_valid_utf8(std::string_view bytes) {
    bool replaced = false;
    // Input is valid when the decoder replaced nothing, so empty input is valid.
    decode_utf8_lossy(bytes, &replaced);
    return !replaced;
}

bool is_unicode_whitespace(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // Covers U+2000 through U+200A. U+200B is not included.
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace korvelant::runtime::detail
