/*
 * Offers UTF-8 helpers for strict validation, trimming of Unicode white space, lossy decoding to
 * UTF-32, re-encoding and ASCII case folding. decode_at strictly decodes one sequence and backs
 * both validation and trimming. decode_utf8_lossy applies its own byte-range checks and emits one
 * U+FFFD for each maximal invalid subsequence. utf8_lossy chains decoding and encoding to turn any
 * bytes into UTF-8.
 */
#include "korvelant/core/text.hpp"

#include <cstddef>
#include <cstdint>

namespace korvelant::core {

namespace {

struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;  // 0 when the bytes at the position are not a valid sequence
};

Decoded decode_at(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    // Callers pass at < text.size().
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {};
    }
    // A lead byte too close to the end fails, such as 0xE2 as the last byte.
    if (text.size() - at < length) return {};
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(at + i);
        if ((next & 0xC0) != 0x80) return {};
        value = (value << 6) | (next & 0x3F);
    }
    // Checks after decoding: C0 80 decodes to 0, below the two-byte minimum of 0x80, so it is
    // rejected as overlong.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
    return {value, length};
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();) {
        const auto d = decode_at(text, at);
        if (d.length == 0) return false;
        at += d.length;
    }
    return true;
}

bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
    // One forward pass: the kept part runs from the first character that is not white space to the
    // end of the last such character.
    std::size_t first = text.size();
    std::size_t last_end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto d = decode_at(text, at);
        // An invalid byte counts as one non-space character. It is kept, and the scan advances by
        // one byte.
        const std::size_t length = d.length == 0 ? 1 : d.length;
        if (d.length == 0 || !is_unicode_space(d.code_point)) {
            if (first == text.size()) first = at;
            last_end = at + length;
        }
        at += length;
    }
    // Empty or all-white-space text gives an empty view at the text's end.
    if (first == text.size()) return text.substr(text.size());
    return text.substr(first, last_end - first);
}

namespace {

bool in_range(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; }

}  // namespace

std::u32string decode_utf8_lossy(std::string_view bytes, bool* replaced) {
    std::u32string out;
    // Each input byte yields at most one code point, so bytes.size() is an upper bound.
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
        // The second-byte range narrows for E0, ED, F0 and F4. This excludes overlong forms,
        // surrogates and values above U+10FFFF, so every complete sequence is valid with no later
        // check.
        std::uint8_t lo = 0x80, hi = 0xBF;
        char32_t value = 0;
        if (in_range(b, 0xC2, 0xDF)) {
            need = 1;
            value = b & 0x1F;
        } else if (in_range(b, 0xE0, 0xEF)) {
            need = 2;
            value = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (in_range(b, 0xF0, 0xF4)) {
            need = 3;
            value = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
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
            if (j >= bytes.size() || !in_range(at(j), first_lo, first_hi)) {
                complete = false;
                break;
            }
            value = (value << 6) | (at(j) & 0x3F);
        }
        if (!complete) {
            // The valid prefix read so far is one maximal invalid subsequence.
            out.push_back(U'\uFFFD');
            any_replaced = true;
            // i moves to the failing byte, not past it, so that byte is read again as a new lead.
            // For example, E2 82 41 gives U+FFFD and then 'A'.
            i = j;
            continue;
        }
        out.push_back(value);
        i = j;
    }
    // replaced is optional, and null skips the report.
    if (replaced) *replaced = any_replaced;
    return out;
}

// No range checks are made here. Each code point is written with the byte count its size calls
// for, four bytes from 0x10000 upward.
std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) {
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

std::string ascii_lower(std::string_view text) {
    std::string out{text};
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    // Compares lengths first, then byte by byte after folding ASCII letters only.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace korvelant::core
