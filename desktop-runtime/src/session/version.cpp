/*
 * Parses loose version texts into major, minor and patch numbers and compares them. Surrounding
 * space, leading 'v' letters and everything from the first '-' are dropped. Up to three
 * dot-separated pieces are read and missing ones count as 0. A piece that is empty, not all digits
 * or too big for 64 bits makes the whole text unparseable.
 */
#include "korvelant/runtime/session/version.hpp"

#include <limits>

#include "korvelant/core/text.hpp"

namespace korvelant::runtime {

namespace {

std::optional<std::uint64_t> parse_piece(std::string_view piece) {
    // A single leading '+' is allowed, so "+3" reads as 3.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects before multiplying: value*10+digit exceeds the 64-bit maximum exactly when value
        // is above (max-digit)/10.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<ParsedVersion> parse_version(std::string_view text) {
    text = core::trim_unicode_space(text);
    while (text.starts_with('v')) text.remove_prefix(1);
    // "v1.4.0-beta" becomes "1.4.0"; with no '-', the whole text is kept.
    text = text.substr(0, text.find('-'));

    std::string_view pieces[3] = {text, "0", "0"};
    std::string_view rest = text;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = rest.find('.');
        pieces[i] = rest.substr(0, dot);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
        if (i == 2) break;  // pieces after the third are ignored
    }
    ParsedVersion out;
    std::uint64_t* fields[3] = {&out.major, &out.minor, &out.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto value = parse_piece(pieces[i]);
        if (!value) return std::nullopt;
        *fields[i] = *value;
    }
    return out;
}

bool version_lower(std::string_view version, std::string_view than) {
    const auto a = parse_version(version);
    const auto b = parse_version(than);
    // An unparseable text on either side gives false, so it never counts as lower.
    return a && b && *a < *b;
}

}  // namespace korvelant::runtime
