#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "korvelant/core/time.hpp"

namespace korvelant::core {

// One estimate of the service's time: the server time at a reading of the monotonic clock.
struct ServerTimeEstimate {
    MonotonicClock::time_point at;
    UtcTime server_time;
};

// The estimate carried forward to `now`: nothing when now lies before the estimate's reading or
// the sum leaves the representable range.
std::optional<UtcTime> project_server_time(const ServerTimeEstimate& estimate,
                                           MonotonicClock::time_point now) noexcept;

// Why an observed `Date` was not taken, in the order the checks run. (Our locks cannot be poisoned,
// so there is no error for that.)
enum class ServerDateError : std::uint8_t {
    unparsable_date,   // not an RFC 2822 date-time with an offset below one day
    start_after_now,   // the request's start instant lies after the current monotonic time
    overflow,          // an elapsed time or a sum leaves the representable range
};

// The service's clock as the client knows it, from the `Date` headers of its answers: every
// decision that depends on the service's time is taken against this, never the wall clock. The
// estimate only ever moves forwards. Shared by handle between the API client and its readers.
class ServerClock {
public:
    explicit ServerClock(std::shared_ptr<const MonotonicClock> clock = system_monotonic_clock());

    // Takes the text of an answer's `Date` header and the monotonic instant taken right before the
    // request was sent. The estimate charges the whole time since then to the server's side. A later
    // estimate than the current projection replaces the stored one; an earlier or equal one is
    // dropped; both are success.
    std::expected<void, ServerDateError> observe_server_date(std::string_view date,
                                                             MonotonicClock::time_point request_start);

    // The stored estimate carried forward to now; nothing before the first accepted observation.
    std::optional<UtcTime> server_now() const;

    // The stored pair itself, read under the lock, for code that carries it elsewhere.
    std::optional<ServerTimeEstimate> stored() const;

    const MonotonicClock& monotonic_clock() const noexcept { return *clock_; }
    MonotonicClock::time_point monotonic_now() const noexcept { return clock_->now(); }

private:
    std::shared_ptr<const MonotonicClock> clock_;
    mutable std::shared_mutex mutex_;
    std::optional<ServerTimeEstimate> stored_;
};

}  // namespace korvelant::core
