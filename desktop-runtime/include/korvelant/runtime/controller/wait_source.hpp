#pragma once

// Every wait the controller makes on time (the runtime task's tick, the start watcher's look, the
// bound of a session check) goes through one wait source, so tests and tools run the controller on
// a clock they move themselves. Production waits on a steady timer.

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "korvelant/core/async.hpp"
#include "korvelant/core/time.hpp"

namespace korvelant::runtime {

class WaitSource {
public:
    using Instant = core::MonotonicClock::time_point;
    virtual ~WaitSource() = default;
    // Resumes once the controller's clock reads `deadline` or later (at once when it already does).
    // Cancellable as every Asio wait: the waiter then sees `operation_aborted`.
    virtual boost::asio::awaitable<void> sleep_until(Instant deadline) = 0;
};

// A steady timer set to the time left until `deadline` on `clock`.
std::shared_ptr<WaitSource> make_steady_wait_source(std::shared_ptr<const core::MonotonicClock> clock);

// Waits on a ManualClock: a wait ends once the clock, moved by anyone, passes its deadline.
class ManualWaitSource final : public WaitSource, public std::enable_shared_from_this<ManualWaitSource> {
public:
    static std::shared_ptr<ManualWaitSource> create(std::shared_ptr<core::ManualClock> clock);

    boost::asio::awaitable<void> sleep_until(Instant deadline) override;

    // The earliest deadline someone waits for, if anyone waits.
    std::optional<Instant> next_deadline() const;
    std::size_t waiting() const;
    // Blocks the calling (non-runtime) thread until at least `count` waits are parked, at most
    // `limit` of real time; false when the limit passed first.
    bool wait_for_waiters(std::size_t count, std::chrono::milliseconds limit) const;
    // As `wait_for_waiters`, until a wait for exactly `deadline` is parked.
    bool wait_for_deadline(Instant deadline, std::chrono::milliseconds limit) const;
    // Closes the source: every parked wait, and every later one, ends with `operation_aborted`, so
    // the tasks parked here unwind (or, when their runtime has stopped, are dropped with its queue).
    void release_all();
    // Moves the clock to `deadline` when it reads earlier; the waits due then end.
    void advance_to(Instant deadline);

    explicit ManualWaitSource(std::shared_ptr<core::ManualClock> clock) : clock_(std::move(clock)) {}

private:
    void fire_due();

    std::shared_ptr<core::ManualClock> clock_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::multimap<Instant, std::pair<std::uint64_t, core::CancelFlag>> waits_;
    std::uint64_t next_id_ = 0;
    bool closed_ = false;
};

}  // namespace korvelant::runtime
