#pragma once

#include <string>
#include <string_view>

namespace korvelant::runtime::detail {

// Code points of a byte string; each maximal invalid UTF-8 sequence becomes one U+FFFD.
// `replaced` tells whether that happened.
std::u32string decode_utf8_lossy(std::string_view bytes, bool* replaced = nullptr);
std::string encode_utf8(std::u32string_view text);
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c) noexcept;

}  // namespace korvelant::runtime::detail
