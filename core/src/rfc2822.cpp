/*
 * Parses a date-time made of an optional day name with a comma, a day number, a month name, a
 * year, hh:mm with optional :ss, and a numeric or named zone, giving a UtcTime. A Cursor walks the
 * text left to right, and parse_rfc2822 reads each piece in that fixed order. Any missing or
 * malformed piece fails the whole parse. The civil time is built next, any day name is checked
 * against it, and the zone offset is then subtracted.
 */
#include "korvelant/core/rfc2822.hpp"

#include <array>
#include <cstdint>

#include "korvelant/core/text.hpp"

namespace korvelant::core {
namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_alpha(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A position in a borrowed string_view. word and number consume a maximal run of letters or digits
// and return it. That run may be empty, so callers check its size.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // Answers whether any white space was there.
    bool skip_space() noexcept {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
        return pos_ != start;
    }
    bool at_end() const noexcept { return pos_ == text_.size(); }
    bool take(char c) noexcept {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    std::string_view word() noexcept {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_alpha(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }
    std::string_view number() noexcept {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }
    std::size_t position() const noexcept { return pos_; }
    void rewind(std::size_t pos) noexcept { pos_ = pos; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Callers pass only digit runs from number() of at most four digits, so the result cannot
// overflow.
unsigned value_of(std::string_view digits) noexcept {
    unsigned v = 0;
    for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
    return v;
}

constexpr std::array<std::string_view, 7> k_days{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr std::array<std::string_view, 12> k_months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct NamedZone {
    std::string_view name;
    int hours;
};
// Named zones carry whole-hour offsets. Any other name makes read_zone fail.
constexpr std::array<NamedZone, 10> k_zones{{{"UT", 0},
                                             {"GMT", 0},
                                             {"EST", -5},
                                             {"EDT", -4},
                                             {"CST", -6},
                                             {"CDT", -5},
                                             {"MST", -7},
                                             {"MDT", -6},
                                             {"PST", -8},
                                             {"PDT", -7}}};

std::optional<std::int64_t> read_zone(Cursor& in) noexcept {
    // A sign must be followed by exactly four digits, hours then minutes. For example, "-0530"
    // gives -(5*3600 + 30*60) = -19800 seconds.
    const bool plus = in.take('+');
    if (plus || in.take('-')) {
        const auto digits = in.number();
        if (digits.size() != 4) return std::nullopt;
        const unsigned hours = value_of(digits.substr(0, 2));
        const unsigned minutes = value_of(digits.substr(2, 2));
        if (hours > 23 || minutes > 59) return std::nullopt;
        const auto offset = static_cast<std::int64_t>(hours * 3600 + minutes * 60);
        return plus ? offset : -offset;
    }
    // Names are compared without case, so "gmt" matches.
    const auto name = in.word();
    for (const auto& zone : k_zones) {
        if (equals_ignoring_case(name, zone.name)) return std::int64_t{zone.hours} * 3600;
    }
    return std::nullopt;
}

}  // namespace

std::optional<UtcTime> parse_rfc2822(std::string_view text) noexcept {
    Cursor in{text};
    in.skip_space();

    std::optional<std::size_t> weekday;
    const std::size_t before_name = in.position();
    // A leading word must be a known day name followed by a comma. Without a word, the day number
    // comes next.
    const auto name = in.word();
    if (!name.empty()) {
        for (std::size_t i = 0; i < k_days.size(); ++i) {
            if (equals_ignoring_case(name, k_days[i])) weekday = i;
        }
        in.skip_space();
        if (!weekday || !in.take(',')) return std::nullopt;
        in.skip_space();
    } else {
        in.rewind(before_name);
    }

    const auto day = in.number();
    if (day.empty() || day.size() > 2) return std::nullopt;
    // Day, month, year, time and zone are separate words: white space between them is required.
    if (!in.skip_space()) return std::nullopt;
    const auto month_name = in.word();
    unsigned month = 0;
    for (std::size_t i = 0; i < k_months.size(); ++i) {
        if (equals_ignoring_case(month_name, k_months[i])) month = static_cast<unsigned>(i + 1);
    }
    if (month == 0) return std::nullopt;
    if (!in.skip_space()) return std::nullopt;
    const auto year_digits = in.number();
    if (year_digits.size() < 2 || year_digits.size() > 4) return std::nullopt;
    // The obsolete two- and three-digit years that a receiver must still read: 00-49 are 2000-2049,
    // 50-99 and every three-digit year count from 1900.
    unsigned year = value_of(year_digits);
    if (year_digits.size() == 2) year += year < 50 ? 2000 : 1900;
    if (year_digits.size() == 3) year += 1900;
    if (!in.skip_space()) return std::nullopt;

    const auto hour = in.number();
    in.skip_space();
    // White space is allowed around ':'. Hour and minute must each be exactly two digits, and
    // from_civil judges their values.
    if (hour.size() != 2 || !in.take(':')) return std::nullopt;
    in.skip_space();
    const auto minute = in.number();
    if (minute.size() != 2) return std::nullopt;
    // Seconds are optional and default to "00". Either way, white space must separate the time
    // from the zone.
    bool spaced = in.skip_space();
    std::string_view second = "00";
    if (in.take(':')) {
        in.skip_space();
        second = in.number();
        if (second.size() != 2) return std::nullopt;
        spaced = in.skip_space();
    }
    if (!spaced) return std::nullopt;
    const auto offset = read_zone(in);
    if (!offset) return std::nullopt;
    in.skip_space();
    // Any trailing text other than white space rejects the date.
    if (!in.at_end()) return std::nullopt;

    const auto local = UtcTime::from_civil(static_cast<int>(year), month, value_of(day),
                                           value_of(hour), value_of(minute), value_of(second));
    if (!local) return std::nullopt;
    if (weekday) {
        // 1970-01-01 was a Thursday, the first entry of k_days.
        std::int64_t days = local->unix_seconds() / 86400;
        // C++ division truncates toward zero, so times before 1970 are floored here. One second
        // before the epoch gives day -1, not 0.
        if (local->unix_seconds() % 86400 < 0) --days;
        // Brings a negative remainder into the range 0-6.
        const std::int64_t index = ((days % 7) + 7) % 7;
        if (static_cast<std::size_t>(index) != *weekday) return std::nullopt;
    }
    // The parsed fields are local to the zone, so subtracting the offset gives UTC: 10:00 +0200
    // becomes 08:00.
    return local->plus_seconds(-*offset);
}

}  // namespace korvelant::core
