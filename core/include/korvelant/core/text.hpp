#pragma once

// Small text rules that several settings share: strict UTF-8 and Unicode white space.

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

}  // namespace korvelant::core
