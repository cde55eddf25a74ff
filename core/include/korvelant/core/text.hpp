#pragma once

// Small text rules that several settings share: strict UTF-8, Unicode white space, and ASCII case
// folding for protocol names (never the C library's, which follows the process locale).

#include <string>
#include <string_view>

namespace korvelant::core {

// True when `text` is well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// The Unicode White_Space characters (tab, line feed, vertical tab, form feed, carriage return,
// space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c) noexcept;

// `text` without Unicode white space at either end. Bytes that are not valid UTF-8 count as
// ordinary characters and stop the trimming.
std::string_view trim_unicode_space(std::string_view text) noexcept;

// True when nothing is left after trimming.
inline bool is_blank(std::string_view text) noexcept { return trim_unicode_space(text).empty(); }

// `c` with A-Z mapped to a-z; every other byte unchanged.
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// `text` with A-Z mapped to a-z.
std::string ascii_lower(std::string_view text);
// True when the two texts differ at most in the case of ASCII letters.
bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept;

// Code points of a byte string; each maximal invalid UTF-8 sequence becomes one U+FFFD.
// `replaced` tells whether that happened.
std::u32string decode_utf8_lossy(std::string_view bytes, bool* replaced = nullptr);
std::string encode_utf8(std::u32string_view text);
// The bytes with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace korvelant::core
