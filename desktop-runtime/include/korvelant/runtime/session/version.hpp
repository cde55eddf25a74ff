#pragma once

// Version texts as the service and the program write them ("v1.2", "1.2.3-rc.1"), compared as
// three numbers.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvelant::runtime {

struct ParsedVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const ParsedVersion&) const = default;
};

// Trims white space, drops every leading lower-case 'v', keeps what comes before the first '-',
// then reads up to three '.'-separated numbers (minor and patch default to 0, further pieces are
// ignored). Each piece is an optional '+' and one or more ASCII digits below 2^64; anything else
// gives none.
std::optional<ParsedVersion> parse_version(std::string_view text);

// True only when both texts parse and `version` is lower than `than`.
bool version_lower(std::string_view version, std::string_view than);

}  // namespace korvelant::runtime
