/*
 * Tests the UTC instant type: its range of years 0000 to 9999, the civil-date checks, checked
 * arithmetic, RFC 3339 parsing and formatting, and the manual and system clocks. An instant is a
 * count of whole seconds from the Unix epoch plus a nanosecond part in 0..999'999'999. An instant
 * before the epoch therefore has negative seconds and a non-negative nanosecond part.
 */
#include "korvelant/core/time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace korvelant::core {
namespace {

using std::chrono::nanoseconds;

// Builds an instant that must exist. A refused one is reported as a test failure and replaced by
// the epoch, so the calling test can go on comparing.
UtcTime at(std::int64_t seconds, std::uint32_t nanos = 0) {
    const auto t = UtcTime::from_parts(seconds, nanos);
    if (!t) ADD_FAILURE() << "no instant " << seconds << "." << nanos;
    return t.value_or(*UtcTime::from_parts(0, 0));
}

const UtcTime k_first = at(UtcTime::k_min_seconds);
const UtcTime k_last = at(UtcTime::k_max_seconds, 999'999'999);

TEST(UtcTime, CoversExactlyTheYears0000To9999) {
    EXPECT_EQ(UtcTime::from_civil(0, 1, 1, 0, 0, 0), k_first);
    EXPECT_EQ(UtcTime::from_civil(9999, 12, 31, 23, 59, 59, 999'999'999), k_last);
    EXPECT_EQ(format_rfc3339(k_first), "0000-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339(k_last), "9999-12-31T23:59:59.999999999Z");
    // from_parts refuses a nanosecond part of 1'000'000'000 rather than carrying it into the
    // seconds. It also refuses an instant one step past either end.
    EXPECT_FALSE(UtcTime::from_parts(UtcTime::k_min_seconds - 1, 999'999'999));
    EXPECT_FALSE(UtcTime::from_parts(UtcTime::k_max_seconds + 1, 0));
    EXPECT_FALSE(UtcTime::from_parts(0, 1'000'000'000));
    const CivilTime c = to_civil(k_first);
    EXPECT_EQ(std::tie(c.year, c.month, c.day, c.hour), std::make_tuple(0, 1U, 1U, 0U));
}

TEST(UtcTime, FromCivilRefusesDatesThatDoNotExist) {
    struct Case {
        int year;
        unsigned month, day, hour, minute, second;
        bool valid;
    };
    // Years 0 and 2000 are leap years because they are divisible by 400; 1900 is not, being
    // divisible by 100 only. Hours, minutes and seconds stop at 23, 59 and 59, so no leap second
    // is accepted.
    const Case cases[] = {
        {2024, 2, 29, 0, 0, 0, true},    {2000, 2, 29, 0, 0, 0, true},   {0, 2, 29, 0, 0, 0, true},
        {2023, 2, 29, 0, 0, 0, false},   {1900, 2, 29, 0, 0, 0, false},  {2024, 2, 30, 0, 0, 0, false},
        {2024, 4, 31, 0, 0, 0, false},   {2024, 12, 31, 23, 59, 59, true}, {2024, 13, 1, 0, 0, 0, false},
        {2024, 0, 1, 0, 0, 0, false},    {2024, 1, 0, 0, 0, 0, false},   {2024, 1, 1, 24, 0, 0, false},
        {2024, 1, 1, 0, 60, 0, false},   {2024, 1, 1, 0, 0, 60, false},  {10000, 1, 1, 0, 0, 0, false},
        {-1, 12, 31, 23, 59, 59, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":"
                                        << c.minute << ":" << c.second);
        EXPECT_EQ(UtcTime::from_civil(c.year, c.month, c.day, c.hour, c.minute, c.second).has_value(), c.valid);
    }
    // The epoch is day 0. Thirty years of 365 days plus 7 leap days give 10957 days to the start
    // of 2000. The 31 days of January and the 29 of the leap February then bring the count to
    // 11017.
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
}

TEST(UtcTime, ArithmeticIsCheckedAndCarriesNanoseconds) {
    // Worked: 10.999999999 s plus 1 ns carries into the seconds and gives 11.0. Minus 1.999999999
    // s gives exactly 9.0. Minus 20 s gives -9.000000001 s, held as seconds -10 and nanoseconds
    // 999'999'999.
    const UtcTime t = at(10, 999'999'999);
    EXPECT_EQ(t.plus(nanoseconds{1}), at(11, 0));
    EXPECT_EQ(t.plus(nanoseconds{-1'999'999'999}), at(9, 0));
    EXPECT_EQ(at(10, 0).plus(nanoseconds{-1}), at(9, 999'999'999));
    EXPECT_EQ(t.plus_seconds(-20), at(-10, 999'999'999));
    // minus answers the signed difference in nanoseconds. For example, 10.999999999 s minus
    // -9.999999999 s (seconds -10, nanoseconds 1) is 20'999'999'998 ns.
    EXPECT_EQ(at(10).minus(t), nanoseconds{-999'999'999});
    EXPECT_EQ(t.minus(at(-10, 1)), nanoseconds{20'999'999'998});

    // Past either end, and sums that overflow 64 bits.
    EXPECT_FALSE(k_last.plus(nanoseconds{1}));
    EXPECT_FALSE(k_first.plus(nanoseconds{-1}));
    EXPECT_FALSE(k_last.plus_seconds(1));
    EXPECT_FALSE(k_first.plus_seconds(-1));
    EXPECT_FALSE(k_last.plus_seconds(std::numeric_limits<std::int64_t>::max()));
    EXPECT_FALSE(k_first.plus_seconds(std::numeric_limits<std::int64_t>::min()));
    EXPECT_FALSE(k_first.plus(nanoseconds::min()));
    // nanoseconds::min() is -9'223'372'036.854775808 s. Floored to whole seconds, that is
    // -9'223'372'037 s plus 1'000'000'000 - 854'775'808 = 145'224'192 ns.
    EXPECT_EQ(at(0).plus(nanoseconds::min()), at(-9'223'372'037, 145'224'192));
    EXPECT_EQ(at(0).plus(nanoseconds::max()), at(9'223'372'036, 854'775'807));
    // The whole range does not fit in 64-bit nanoseconds; the edge of what does must still work.
    EXPECT_FALSE(k_last.minus(k_first));
    EXPECT_FALSE(k_first.minus(k_last));
    // The largest difference that fits is exactly nanoseconds::max(). One nanosecond further, the
    // reverse subtraction still fits as nanoseconds::min(), because the negative int64 range is
    // one larger, while the forward subtraction is refused.
    EXPECT_EQ(at(9'223'372'036, 854'775'807).minus(at(0)), nanoseconds::max());
    EXPECT_EQ(at(0).minus(at(9'223'372'036, 854'775'808)), nanoseconds::min());
    EXPECT_FALSE(at(9'223'372'036, 854'775'808).minus(at(0)));
}

TEST(Rfc3339, ParsesAnyOffsetToUtcAndAFractionOfAnyLength) {
    struct Case {
        std::string_view text;
        std::string_view utc;
    };
    // The offset is subtracted to reach UTC, and the result may cross into another day or year:
    // +23:59 on the first of March lands in the leap February. A fraction longer than nine digits
    // is cut to nine, never rounded, which is why the last row stays inside year 9999.
    const Case cases[] = {
        {"2024-02-29T12:34:56Z", "2024-02-29T12:34:56Z"},
        {"2024-02-29t12:34:56z", "2024-02-29T12:34:56Z"},
        {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
        {"2023-12-31T23:30:00-02:15", "2024-01-01T01:45:00Z"},
        {"2024-03-01T05:00:00+23:59", "2024-02-29T05:01:00Z"},
        {"2024-01-01T00:00:00-00:00", "2024-01-01T00:00:00Z"},
        {"2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00.500Z"},
        {"2024-01-01T00:00:00.1234+00:00", "2024-01-01T00:00:00.123400Z"},
        {"2024-01-01T00:00:00.000000001Z", "2024-01-01T00:00:00.000000001Z"},
        {"2024-01-01T00:00:00.123456789987654321Z", "2024-01-01T00:00:00.123456789Z"},
        {"2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"0001-01-01T00:30:00+01:00", "0000-12-31T23:30:00Z"},
        {"9998-12-31T23:59:59.999999999-00:01", "9999-01-01T00:00:59.999999999Z"},
        {"9999-12-31T23:59:59.9999999999Z", "9999-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(format_rfc3339(*t), c.utc);
    }
}

TEST(Rfc3339, RefusesInvalidTexts) {
    // The whole text must match with nothing before or after it. The offset is required, written
    // with a colon, and at most 23:59. A text whose offset moves the instant outside years 0000 to
    // 9999 is refused as well.
    const std::string_view cases[] = {
        "",
        "2024-01-01T00:00:00",                              // no offset
        "2023-02-29T00:00:00Z", "2024-02-30T00:00:00Z",     // days that do not exist
        "2024-04-31T00:00:00Z", "2024-00-01T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-00T00:00:00Z",
        "2024-01-01T24:00:00Z", "2024-01-01T23:60:00Z", "2024-01-01T23:59:60Z",
        "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00,5Z",  // empty or comma fraction
        "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00+01", "2024-01-01T00:00:00+24:00",
        "2024-01-01T00:00:00+01:60", "2024-01-01T00:00:00+01:00x", "2024-01-01T00:00:00ZZ",
        "2024-01-01T00:00:00Z ", " 2024-01-01T00:00:00Z", "2024-01-01X00:00:00Z", "2024-1-01T00:00:00Z",
        "+2024-01-01T00:00:00Z", "2024-01-01T0a:00:00Z",
        "0000-01-01T00:59:59+01:00",  // before year 0000 in UTC
        "9999-12-31T23:59:59-00:01",  // after year 9999 in UTC
    };
    for (const auto text : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string{text}));
        EXPECT_FALSE(parse_rfc3339(text).has_value());
    }
}

TEST(Rfc3339, FormatsWithTheFewestExactFractionDigitsAndZ) {
    struct Case {
        std::int64_t seconds;
        std::uint32_t nanos;
        std::string_view text;
    };
    // The fraction is written in groups of three digits, using the fewest groups that hold the
    // value exactly. For example, 250'000'000 ns gives .250, 120'000 ns gives .000120, and 100 ns
    // needs all nine digits. A zero fraction is left out.
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00Z"},
        {0, 250'000'000, "1970-01-01T00:00:00.250Z"},
        {0, 1'000'000, "1970-01-01T00:00:00.001Z"},
        {0, 1'000, "1970-01-01T00:00:00.000001Z"},
        {0, 120'000, "1970-01-01T00:00:00.000120Z"},
        {0, 100, "1970-01-01T00:00:00.000000100Z"},
        {0, 1, "1970-01-01T00:00:00.000000001Z"},
        {-1, 500'000'000, "1969-12-31T23:59:59.500Z"},
        {1'709'210'096, 0, "2024-02-29T12:34:56Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(at(c.seconds, c.nanos)), c.text);
        EXPECT_EQ(parse_rfc3339(c.text), at(c.seconds, c.nanos)) << c.text;
    }
}

TEST(Clocks, ManualClockMovesOnlyWhenTold) {
    ManualClock clock;
    const auto start = clock.now();
    EXPECT_EQ(clock.now(), start);
    std::vector<ManualClock::time_point> heard;
    // The listener runs after the clock has moved, so it records the new time. The vector holding
    // exactly one entry shows that it ran once for the one advance.
    clock.on_advance([&] { heard.push_back(clock.now()); });
    clock.advance(std::chrono::milliseconds{1500});
    EXPECT_EQ(clock.now() - start, std::chrono::milliseconds{1500});
    EXPECT_EQ(heard, std::vector<ManualClock::time_point>{clock.now()});

    // Each call to system_monotonic_clock answers a value that compares equal to the others, and
    // two readings in a row never go backwards.
    const auto system = system_monotonic_clock();
    EXPECT_EQ(system, system_monotonic_clock());
    const auto first = system->now();
    EXPECT_LE(first, system->now());
}

}  // namespace
}  // namespace korvelant::core
