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
    if (text.size() - at < length) return {};
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(at + i);
        if ((next & 0xC0) != 0x80) return {};
        value = (value << 6) | (next & 0x3F);
    }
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
        const std::size_t length = d.length == 0 ? 1 : d.length;
        if (d.length == 0 || !is_unicode_space(d.code_point)) {
            if (first == text.size()) first = at;
            last_end = at + length;
        }
        at += length;
    }
    if (first == text.size()) return text.substr(text.size());
    return text.substr(first, last_end - first);
}

}  // namespace korvelant::core
