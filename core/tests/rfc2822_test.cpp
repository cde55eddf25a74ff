/*
 * Reads a table of date strings with parse_rfc2822 and compares each result with the expected Unix
 * seconds. An absent expectation means the text must be refused. Accepted cases reach one instant
 * through different day names, spacing, offsets, named zones and obsolete year forms. Refused
 * cases cover other date formats, out-of-range fields, unknown zones, contradicting day names and
 * missing separators. A second test shows that the offset can push a date just outside the year
 * range.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "korvelant/core/rfc2822.hpp"

namespace korvelant::core {
namespace {

// 1994-11-06T08:49:37Z
constexpr std::int64_t k_reference = 784111777;

// unix_seconds holds the expected instant, or std::nullopt when the text must be refused.
struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<std::int64_t> unix_seconds;
};

// Every offset case is the reference instant read through a different zone. 10:49:37 +0200 minus
// two hours gives 08:49:37; 03:19:37 -0530 plus 5:30 gives 08:49:37; EST adds five hours and PDT
// seven. +2359 on 7 Nov at 08:48:37 minus 23:59 lands on 6 Nov at 08:49:37. A two-digit 26 reads
// as 2026, and 1767225600 is 20454 days of 86400 seconds.
constexpr Case k_cases[] = {
    {"HTTP form", "Sun, 06 Nov 1994 08:49:37 GMT", k_reference},
    {"without day name", "06 Nov 1994 08:49:37 GMT", k_reference},
    {"one-digit day, UT", "Sun, 6 Nov 1994 08:49:37 UT", k_reference},
    {"names in any case", "sUN, 06 nOV 1994 08:49:37 gmt", k_reference},
    {"extra white space", "  Sun ,  06  Nov 1994 08:49:37   GMT \t", k_reference},
    {"without seconds", "Sun, 06 Nov 1994 08:49 GMT", k_reference - 37},
    {"plus two hours is two hours earlier in UTC", "Sun, 06 Nov 1994 10:49:37 +0200", k_reference},
    {"negative offset with minutes", "Sun, 06 Nov 1994 03:19:37 -0530", k_reference},
    {"named zone EST", "Sun, 06 Nov 1994 03:49:37 EST", k_reference},
    {"named zone PDT", "Sun, 06 Nov 1994 01:49:37 PDT", k_reference},
    {"largest offset", "Mon, 07 Nov 1994 08:48:37 +2359", k_reference},
    {"minus zero is UTC", "Sun, 06 Nov 1994 08:49:37 -0000", k_reference},
    {"offset of a whole day", "Mon, 07 Nov 1994 08:49:37 +2400", std::nullopt},
    {"offset minutes of 60", "Sun, 06 Nov 1994 09:49:37 +0060", std::nullopt},
    {"three-digit offset", "Sun, 06 Nov 1994 08:49:37 +100", std::nullopt},
    {"no zone", "Sun, 06 Nov 1994 08:49:37", std::nullopt},
    {"military zone", "Sun, 06 Nov 1994 08:49:37 Z", std::nullopt},
    {"military zone A", "Sun, 06 Nov 1994 08:49:37 A", std::nullopt},
    {"unknown zone name", "Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},
    {"asctime form", "Sun Nov  6 08:49:37 1994", std::nullopt},
    {"RFC 850 form", "Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
    {"obsolete two-digit year of the last century", "Sun, 06 Nov 94 08:49:37 GMT", k_reference},
    {"obsolete two-digit year of this century", "01 Jan 26 00:00:00 GMT", 1767225600},
    {"obsolete three-digit year", "06 Nov 094 08:49:37 GMT", k_reference},
    {"five-digit year", "06 Nov 01994 08:49:37 GMT", std::nullopt},
    {"day name that contradicts the date", "Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"day name without comma", "Sun 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"day 31 of November", "Thu, 31 Nov 1994 08:49:37 GMT", std::nullopt},
    {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
    {"leap second", "Sun, 06 Nov 1994 23:59:60 GMT", std::nullopt},
    {"comment after zone", "Sun, 06 Nov 1994 08:49:37 GMT (UTC)", std::nullopt},
    {"trailing text", "Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
    {"day run into month", "Sun, 06Nov 1994 08:49:37 GMT", std::nullopt},
    {"month run into year", "Sun, 06 Nov1994 08:49:37 GMT", std::nullopt},
    {"zone run into the time", "Sun, 06 Nov 1994 08:49:37GMT", std::nullopt},
    {"offset run into the time", "Sun, 06 Nov 1994 08:49:37+0000", std::nullopt},
    {"offset run into a time without seconds", "Sun, 06 Nov 1994 08:49+0000", std::nullopt},
    {"day name without space before the day", "Sun,06 Nov 1994 08:49:37 GMT", k_reference},
    {"empty", "", std::nullopt},
};

TEST(Rfc2822, ReadsDatesWithAFixedOffsetOnly) {
    for (const auto& c : k_cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_rfc2822(c.text);
        // ASSERT leaves the whole test at the first case whose acceptance differs, so later cases
        // go unchecked until it passes. It also keeps the dereference of an absent expectation
        // from running.
        ASSERT_EQ(parsed.has_value(), c.unix_seconds.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->unix_seconds(), *c.unix_seconds);
            // The format has no fraction of a second, so every accepted date must carry zero
            // nanoseconds.
            EXPECT_EQ(parsed->nanoseconds(), 0U);
        }
    }
}

TEST(Rfc2822, OffsetCanCarryTheDateAcrossTheYearRange) {
    // Local midnight at the first instant of year 0000 with a positive offset lies before it.
    EXPECT_FALSE(parse_rfc2822("01 Jan 0000 00:00:00 +0100"));
    // A negative offset moves the instant later: 00:00 at -0100 is 01:00 UTC on the first day of
    // year 0000, which is inside the range.
    EXPECT_TRUE(parse_rfc2822("01 Jan 0000 00:00:00 -0100"));
    // 23:30 at -0100 is 00:30 UTC on 1 January of year 10000, one step past the last representable
    // year.
    EXPECT_FALSE(parse_rfc2822("31 Dec 9999 23:30:00 -0100"));
}

}  // namespace
}  // namespace korvelant::core
