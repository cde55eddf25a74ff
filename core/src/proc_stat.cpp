/*
 * Parses one stat line, whose command name sits in parentheses, into the first character of the
 * first field after that name and the unsigned number in the twentieth field.
 */
#include "korvelant/core/proc_stat.hpp"

#include <string>
#include <vector>

#include "korvelant/core/text.hpp"

namespace korvelant::core {

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    // The command name in parentheses may itself hold spaces and ")".
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // Splitting runs on decoded Unicode white space, and invalid bytes become U+FFFD instead of
    // failing the parse.
    const std::u32string rest = decode_utf8_lossy(text.substr(close + 1));
    std::vector<std::u32string_view> fields;
    std::size_t i = 0;
    // Only the first 20 fields are collected, and the rest of the line is ignored.
    while (i < rest.size() && fields.size() < 20) {
        while (i < rest.size() && is_unicode_space(rest[i])) ++i;
        const std::size_t start = i;
        while (i < rest.size() && !is_unicode_space(rest[i])) ++i;
        if (i > start) fields.emplace_back(std::u32string_view{rest}.substr(start, i - start));
    }
    if (fields.size() < 20) return std::nullopt;
    std::u32string_view start_time = fields[19];
    // A leading plus is stripped. An empty value or any non-digit rejects the whole line.
    if (!start_time.empty() && start_time.front() == U'+') start_time.remove_prefix(1);
    if (start_time.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char32_t c : start_time) {
        if (c < U'0' || c > U'9') return std::nullopt;
        const std::uint64_t digit = c - U'0';
        // With value 1844674407370955161, digits 0-5 still fit under UINT64_MAX and 6 fails.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // Every stored field is non-empty, so front() is its first code point.
    return ProcStat{fields[0].front(), value};
}

}  // namespace korvelant::core
