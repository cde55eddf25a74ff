#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelant::core {

// A UTC instant between 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z. Seconds and
// nanoseconds stay apart: a single 64-bit nanosecond count would end in 2262.
class UtcTime {
public:
    static constexpr std::int64_t k_min_seconds = -62167219200;  // 0000-01-01T00:00:00Z
    static constexpr std::int64_t k_max_seconds = 253402300799;  // 9999-12-31T23:59:59Z

    // Nothing when the instant lies outside the years 0000-9999 or nanoseconds >= 10^9.
    static std::optional<UtcTime> from_parts(std::int64_t unix_seconds, std::uint32_t nanoseconds) noexcept;
    static std::optional<UtcTime> from_civil(int year, unsigned month, unsigned day, unsigned hour,
                                             unsigned minute, unsigned second,
                                             std::uint32_t nanoseconds = 0) noexcept;

    std::int64_t unix_seconds() const noexcept { return seconds_; }
    std::uint32_t nanoseconds() const noexcept { return nanos_; }

    // Checked arithmetic: nothing when the result leaves the representable range.
    std::optional<UtcTime> plus(std::chrono::nanoseconds delta) const noexcept;
    std::optional<UtcTime> plus_seconds(std::int64_t seconds) const noexcept;
    // this - other in nanoseconds; nothing when it does not fit in 64 bits.
    std::optional<std::chrono::nanoseconds> minus(const UtcTime& other) const noexcept;

    auto operator<=>(const UtcTime&) const = default;
    bool operator==(const UtcTime&) const = default;

private:
    UtcTime(std::int64_t s, std::uint32_t ns) : seconds_(s), nanos_(ns) {}
    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

// RFC 3339 date-time with any offset, converted to UTC; a fraction of any length (digits past the
// ninth are dropped).
std::optional<UtcTime> parse_rfc3339(std::string_view text) noexcept;

// RFC 3339 in UTC with "Z"; the fraction only when the nanoseconds are not zero, as the fewest of 3,
// 6 or 9 digits that is exact.
std::string format_rfc3339(const UtcTime& time);

// The civil date of an instant, for callers that compare or show parts of it.
struct CivilTime {
    int year;
    unsigned month, day, hour, minute, second;
};
CivilTime to_civil(const UtcTime& time) noexcept;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;

// The monotonic clock, injected so tests drive time instead of sleeping.
class MonotonicClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~MonotonicClock() = default;
    virtual time_point now() const noexcept = 0;
};

// CLOCK_MONOTONIC, shared by everything in the process.
std::shared_ptr<const MonotonicClock> system_monotonic_clock();

// The computer's wall-clock time (CLOCK_REALTIME), before 1970 as well; a clock set outside the
// years 0000-9999 reads as the nearest end of that range.
UtcTime system_utc_now() noexcept;

// A clock that moves only when told; for tests and tools. Listeners hear every move, so waits on
// this clock (a manual wait source) can end whoever moves it.
class ManualClock final : public MonotonicClock {
public:
    explicit ManualClock(time_point start = time_point{std::chrono::hours{1}}) : now_(start) {}
    time_point now() const noexcept override {
        std::lock_guard lock{mutex_};
        return now_;
    }
    // Moves the clock, then calls every listener on this thread, without the clock's lock.
    void advance(std::chrono::nanoseconds delta) {
        std::vector<std::function<void()>> listeners;
        {
            std::lock_guard lock{mutex_};
            now_ += delta;
            listeners = listeners_;
        }
        for (const auto& listener : listeners) listener();
    }
    // `listener` runs after each move for as long as the clock lives; it may read the clock.
    void on_advance(std::function<void()> listener) {
        std::lock_guard lock{mutex_};
        listeners_.push_back(std::move(listener));
    }

private:
    mutable std::mutex mutex_;
    time_point now_;
    std::vector<std::function<void()>> listeners_;
};

}  // namespace korvelant::core
