/*
 * Converts between Unix seconds plus nanoseconds and proleptic Gregorian civil fields, parses and
 * formats RFC 3339 text, and reads the system clocks. Every function here that builds a UtcTime
 * goes through UtcTime::from_parts, which keeps seconds within k_min_seconds..k_max_seconds and
 * nanoseconds below one second, so out-of-range results come back as nullopt (system_utc_now
 * clamps instead). days_from_civil and to_civil are inverse day counts from the Unix epoch, shared
 * by the civil constructor, the parser and the formatter.
 */
#include "korvelant/core/time.hpp"

#include <time.h>

#include <array>
#include <cstdio>
#include <limits>

namespace korvelant::core {
namespace {

constexpr std::int64_t k_ns_per_second = 1'000'000'000;

// Gregorian rule: every fourth year, except centuries not divisible by 400, so y=100 is not leap
// and y=400 is.
bool is_leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Expects m in 1..12, since it indexes days[m - 1]; both callers check the month range before
// calling.
unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
    constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Reads exactly n ASCII digits at pos.
std::optional<unsigned> digits(std::string_view text, std::size_t pos, std::size_t n) noexcept {
    // Running past the end yields nullopt rather than a read, so callers may probe offsets beyond
    // a short text and just get a failure.
    if (pos + n > text.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        // Within this file n is 2 or 4, so v stays at most 9999 and cannot overflow.
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

}  // namespace

// Counts days from 1970-01-01. Traced for that date: y becomes 1969, era 4, yoe 369, doy 306, doe
// 135080, and 4*146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Howard Hinnant's algorithm for the proleptic Gregorian calendar.
    y -= m <= 2;
    // Floors the division for negative years, so each era spans exactly 400 years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days counted from March 1; (153*mp+2)/5 yields the start of each month in that March-based
    // year, which puts the leap day last.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, splitting the seconds into a day count and a time of day.
CivilTime to_civil(const UtcTime& time) noexcept {
    std::int64_t s = time.unix_seconds();
    std::int64_t days = s / 86400;
    std::int64_t rem = s % 86400;
    // C++ division truncates toward zero, so a negative time needs one day borrowed. For s = -1:
    // days 0 and rem -1 become days -1 and rem 86399, that is 23:59:59 of the previous day.
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // yoe lands in 0..399; the subtractions undo the leap days that doe contains.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // Months 1 and 2 end the March-based year, so they belong to the following civil year.
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    return CivilTime{static_cast<int>(y), m, d, static_cast<unsigned>(rem / 3600),
                     static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60)};
}

std::optional<UtcTime> UtcTime::from_parts(std::int64_t s, std::uint32_t ns) noexcept {
    // This is the single bounds check that every other constructor in this file relies on.
    if (s < k_min_seconds || s > k_max_seconds || ns >= k_ns_per_second) return std::nullopt;
    return UtcTime{s, ns};
}

std::optional<UtcTime> UtcTime::from_civil(int year, unsigned month, unsigned day, unsigned hour,
                                           unsigned minute, unsigned second,
                                           std::uint32_t ns) noexcept {
    // The || chain stops at a bad month, so days_in_month only ever sees 1..12.
    if (year < 0 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    // days_from_civil returns int64, so the whole sum is computed in 64 bits.
    const std::int64_t s = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return from_parts(s, ns);
}

// Splits delta into whole seconds and a remainder, then normalises the nanoseconds once, which is
// enough because the remainder plus nanos_ stays within (-1e9, 2e9). Example: nanos_ = 200'000'000
// and delta = -1.5 s give s = -1 and ns = -300'000'000, which normalises to s = -2 and ns =
// 700'000'000.
std::optional<UtcTime> UtcTime::plus(std::chrono::nanoseconds delta) const noexcept {
    const std::int64_t count = delta.count();
    std::int64_t s = count / k_ns_per_second;
    std::int64_t ns = count % k_ns_per_second + nanos_;
    if (ns < 0) {
        ns += k_ns_per_second;
        s -= 1;
    } else if (ns >= k_ns_per_second) {
        ns -= k_ns_per_second;
        s += 1;
    }
    std::int64_t total = 0;
    // The builtin reports overflow instead of wrapping; the sum is then range-checked by
    // from_parts.
    if (__builtin_add_overflow(seconds_, s, &total)) return std::nullopt;
    return from_parts(total, static_cast<std::uint32_t>(ns));
}

std::optional<UtcTime> UtcTime::plus_seconds(std::int64_t seconds) const noexcept {
    std::int64_t total = 0;
    if (__builtin_add_overflow(seconds_, seconds, &total)) return std::nullopt;
    return from_parts(total, nanos_);
}

std::optional<std::chrono::nanoseconds> UtcTime::minus(const UtcTime& other) const noexcept {
    // Both lie within 0000-9999, so the seconds difference fits; the product may not.
    const std::int64_t ds = seconds_ - other.seconds_;
    const std::int64_t dns = static_cast<std::int64_t>(nanos_) - static_cast<std::int64_t>(other.nanos_);
    std::int64_t scaled = 0;
    std::int64_t total = 0;
    // An int64 holds about 292 years of nanoseconds, so wider differences give nullopt instead of
    // a wrapped count.
    if (__builtin_mul_overflow(ds, k_ns_per_second, &scaled) || __builtin_add_overflow(scaled, dns, &total)) {
        return std::nullopt;
    }
    return std::chrono::nanoseconds{total};
}

// Checks the fixed 19-character prefix first, then an optional fraction, then a required zone,
// then that nothing follows; field ranges are checked only after the syntax, and the zone offset
// is applied last.
std::optional<UtcTime> parse_rfc3339(std::string_view t) noexcept {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    if (t.size() < 20) return std::nullopt;
    const auto year = digits(t, 0, 4);
    const auto month = digits(t, 5, 2);
    const auto day = digits(t, 8, 2);
    const auto hour = digits(t, 11, 2);
    const auto minute = digits(t, 14, 2);
    const auto second = digits(t, 17, 2);
    const char sep = t[10];
    if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
        (sep != 'T' && sep != 't') || t[13] != ':' || t[16] != ':') {
        return std::nullopt;
    }
    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        // The first fractional digit is worth 1e8 ns, so ".5" gives 500'000'000. After nine digits
        // scale is 0, so further digits are accepted but add nothing.
        std::uint32_t scale = 100'000'000;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            nanos += static_cast<std::uint32_t>(t[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        // A dot with no digits after it is refused.
        if (pos == start) return std::nullopt;
    }
    if (pos >= t.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (t[pos] == 'Z' || t[pos] == 'z') {
        ++pos;
    } else if (t[pos] == '+' || t[pos] == '-') {
        const auto oh = digits(t, pos + 1, 2);
        const auto om = digits(t, pos + 4, 2);
        // The offset must be exactly "+HH:MM" or "-HH:MM", with hours up to 23 and minutes up to
        // 59; digits() already refuses a text too short to hold it.
        if (!oh || !om || pos + 3 >= t.size() || t[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        // Signed arithmetic: the hours and minutes are unsigned, and a negative offset must not wrap.
        offset = static_cast<std::int64_t>(*oh * 3600 + *om * 60) * (t[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Trailing characters after the zone make the whole text invalid.
    if (pos != t.size()) return std::nullopt;
    // Validate the local date as written, then convert; the UTC result must stay within the years.
    if (*year > 9999 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    const std::int64_t local =
        days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
    // from_parts rechecks the range after the shift, so a valid local time near the year limits
    // can still be refused.
    return UtcTime::from_parts(local - offset, nanos);
}

// The fraction is trimmed to 3, 6 or 9 digits, the shortest that is exact: 120'000'000 ns prints
// ".120", 5'000 ns prints ".000005", and zero prints nothing. The zone is always written as "Z".
std::string format_rfc3339(const UtcTime& time) {
    const CivilTime c = to_civil(time);
    char buffer[40];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day,
                          c.hour, c.minute, c.second);
    std::string out(buffer, static_cast<std::size_t>(n));
    const std::uint32_t ns = time.nanoseconds();
    if (ns != 0) {
        if (ns % 1'000'000 == 0) {
            n = std::snprintf(buffer, sizeof buffer, ".%03u", ns / 1'000'000);
        } else if (ns % 1'000 == 0) {
            n = std::snprintf(buffer, sizeof buffer, ".%06u", ns / 1'000);
        } else {
            n = std::snprintf(buffer, sizeof buffer, ".%09u", ns);
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    out.push_back('Z');
    return out;
}

namespace {
class SystemMonotonicClock final : public MonotonicClock {
public:
    time_point now() const noexcept override { return std::chrono::steady_clock::now(); }
};
}  // namespace

// Every call hands out the same shared instance; C++ makes the initialisation of a function-local
// static thread-safe.
std::shared_ptr<const MonotonicClock> system_monotonic_clock() {
    static const auto clock = std::make_shared<const SystemMonotonicClock>();
    return clock;
}

UtcTime system_utc_now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A clock reading outside the range is clamped to the nearer limit, with the nanoseconds set
    // to zero, so the dereference below always has a value.
    if (auto time = UtcTime::from_parts(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec))) return *time;
    return *UtcTime::from_parts(now.tv_sec < 0 ? UtcTime::k_min_seconds : UtcTime::k_max_seconds, 0);
}

}  // namespace korvelant::core
