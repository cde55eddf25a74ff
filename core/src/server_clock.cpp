#include "korvelant/core/server_clock.hpp"

#include <chrono>
#include <mutex>

#include "korvelant/core/rfc2822.hpp"

namespace korvelant::core {
namespace {

// now - then in nanoseconds, checked: a difference of two 64-bit nanosecond counts may not fit.
// (Any 64-bit nanosecond count also lies below the largest 64-bit count of milliseconds.)
std::optional<std::chrono::nanoseconds> elapsed_between(MonotonicClock::time_point then,
                                                       MonotonicClock::time_point now) noexcept {
    const auto a = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const auto b = std::chrono::duration_cast<std::chrono::nanoseconds>(then.time_since_epoch()).count();
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) return std::nullopt;
    return std::chrono::nanoseconds{difference};
}

}  // namespace

std::optional<UtcTime> project_server_time(const ServerTimeEstimate& estimate,
                                           MonotonicClock::time_point now) noexcept {
    if (now < estimate.at) return std::nullopt;
    const auto elapsed = elapsed_between(estimate.at, now);
    if (!elapsed) return std::nullopt;
    return estimate.server_time.plus(*elapsed);
}

ServerClock::ServerClock(std::shared_ptr<const MonotonicClock> clock) : clock_(std::move(clock)) {}

std::expected<void, ServerDateError> ServerClock::observe_server_date(
    std::string_view date, MonotonicClock::time_point request_start) {
    const auto parsed = parse_rfc2822(date);
    if (!parsed) return std::unexpected(ServerDateError::unparsable_date);

    // The monotonic clock is read under the lock: two observations running side by side then store
    // their instants in order, and neither finds the other's pair in its future.
    std::unique_lock lock{mutex_};
    const auto now = clock_->now();
    if (request_start > now) return std::unexpected(ServerDateError::start_after_now);
    const auto elapsed = elapsed_between(request_start, now);
    if (!elapsed) return std::unexpected(ServerDateError::overflow);
    const auto estimate = parsed->plus(*elapsed);
    if (!estimate) return std::unexpected(ServerDateError::overflow);

    if (!stored_) {
        stored_ = ServerTimeEstimate{now, *estimate};
        return {};
    }
    const auto projection = project_server_time(*stored_, now);
    if (!projection) return std::unexpected(ServerDateError::overflow);
    if (*estimate > *projection) stored_ = ServerTimeEstimate{now, *estimate};
    return {};
}

std::optional<UtcTime> ServerClock::server_now() const {
    std::shared_lock lock{mutex_};
    if (!stored_) return std::nullopt;
    return project_server_time(*stored_, clock_->now());
}

std::optional<ServerTimeEstimate> ServerClock::stored() const {
    std::shared_lock lock{mutex_};
    return stored_;
}

}  // namespace korvelant::core
