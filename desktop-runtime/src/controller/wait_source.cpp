/*
 * Lets coroutines sleep until a monotonic instant, in two ways. SteadyWaitSource reads its clock
 * and parks on an asio steady_timer for the time that remains. ManualWaitSource is driven by a
 * ManualClock instead. Each sleep parks a CancelFlag in a multimap ordered by deadline. The
 * clock's advance callback, hooked up in create, fires every flag whose deadline has passed.
 * Helpers on the caller side can read the earliest deadline, count parked waits, block until a
 * count or a deadline appears, advance the clock, or release every wait. After a release, sleeps
 * throw operation_aborted. sleep_until calls shared_from_this, so the source must be owned by a
 * shared_ptr, as create gives.
 */
#include "korvelant/runtime/controller/wait_source.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace korvelant::runtime {

namespace {

namespace asio = boost::asio;

class SteadyWaitSource final : public WaitSource {
public:
    explicit SteadyWaitSource(std::shared_ptr<const core::MonotonicClock> clock) : clock_(std::move(clock)) {}

    asio::awaitable<void> sleep_until(Instant deadline) override {
        core::assert_no_plain_lock();
        const auto now = clock_->now();
        // A deadline already reached returns without creating a timer.
        if (deadline <= now) co_return;
        // The length comes from the injected clock, while the timer itself counts on asio's steady
        // clock.
        asio::steady_timer timer{co_await asio::this_coro::executor, deadline - now};
        co_await timer.async_wait(asio::use_awaitable);
    }

private:
    std::shared_ptr<const core::MonotonicClock> clock_;
};

}  // namespace

std::shared_ptr<WaitSource> make_steady_wait_source(std::shared_ptr<const core::MonotonicClock> clock) {
    return std::make_shared<SteadyWaitSource>(std::move(clock));
}

std::shared_ptr<ManualWaitSource> ManualWaitSource::create(std::shared_ptr<core::ManualClock> clock) {
    auto source = std::make_shared<ManualWaitSource>(clock);
    std::weak_ptr<ManualWaitSource> weak = source;
    // The callback holds only a weak pointer, so the clock does not keep the source alive; once
    // the source is gone, advancing the clock does nothing here.
    clock->on_advance([weak] {
        if (auto alive = weak.lock()) alive->fire_due();
    });
    return source;
}

asio::awaitable<void> ManualWaitSource::sleep_until(Instant deadline) {
    core::assert_no_plain_lock();
    // Keeps the source alive across the suspension, because the Forget guard and the final lock
    // touch members after resuming.
    auto self = shared_from_this();
    core::CancelFlag due;
    std::optional<std::uint64_t> parked;
    {
        std::lock_guard lock{mutex_};
        if (closed_) throw boost::system::system_error{asio::error::operation_aborted};
        // A deadline at or before now parks nothing and returns at once.
        if (deadline > clock_->now()) {
            // The id tells apart waits that share one deadline in the multimap, so Forget removes
            // only its own entry.
            parked = next_id_++;
            waits_.emplace(deadline, std::pair{*parked, due});
            // Wakes any caller blocked in wait_for_waiters or wait_for_deadline.
            changed_.notify_all();
        }
    }
    if (!parked) co_return;
    const std::uint64_t id = *parked;
    // A cancelled wait leaves its entry behind when it unwinds: forget it, so it is not counted.
    struct Forget {
        ManualWaitSource* source;
        Instant deadline;
        std::uint64_t id;
        // Runs on every way out. After fire_due or release_all the entry is already erased, so the
        // search finds nothing and only the notify runs.
        ~Forget() {
            std::lock_guard lock{source->mutex_};
            auto [first, last] = source->waits_.equal_range(deadline);
            for (auto it = first; it != last; ++it) {
                if (it->second.first == id) {
                    source->waits_.erase(it);
                    break;
                }
            }
            source->changed_.notify_all();
        }
    } forget{this, deadline, id};
    co_await due.wait();
    std::lock_guard lock{mutex_};
    // A wake caused by release_all ends in operation_aborted rather than a normal return.
    if (closed_) throw boost::system::system_error{asio::error::operation_aborted};
}

std::optional<WaitSource::Instant> ManualWaitSource::next_deadline() const {
    std::lock_guard lock{mutex_};
    if (waits_.empty()) return std::nullopt;
    // The multimap is ordered by deadline, so begin holds the earliest.
    return waits_.begin()->first;
}

std::size_t ManualWaitSource::waiting() const {
    std::lock_guard lock{mutex_};
    return waits_.size();
}

bool ManualWaitSource::wait_for_waiters(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock{mutex_};
    // The predicate is rechecked on each notify; false means the limit passed before enough waits
    // were parked.
    return changed_.wait_for(lock, limit, [&] { return waits_.size() >= count; });
}

bool ManualWaitSource::wait_for_deadline(Instant deadline, std::chrono::milliseconds limit) const {
    std::unique_lock lock{mutex_};
    // Needs an exact deadline match, not merely one at or before it.
    return changed_.wait_for(lock, limit, [&] { return waits_.contains(deadline); });
}

void ManualWaitSource::advance_to(Instant deadline) {
    const auto now = clock_->now();
    // Only ever moves the clock forward; the on_advance callback set up in create is what then
    // fires due waits.
    if (deadline > now) clock_->advance(deadline - now);
}

void ManualWaitSource::release_all() {
    std::lock_guard lock{mutex_};
    closed_ = true;
    // Sets closed_ first, so later sleeps throw at once, then cancels every parked flag and drops
    // all entries.
    for (auto& [deadline, wait] : waits_) wait.second.cancel();
    waits_.clear();
    changed_.notify_all();
}

void ManualWaitSource::fire_due() {
    std::lock_guard lock{mutex_};
    const auto now = clock_->now();
    // Stops at the first entry later than now. Example: waits at 5 and 10 with now at 7 fire only
    // the one at 5.
    for (auto it = waits_.begin(); it != waits_.end() && it->first <= now;) {
        it->second.second.cancel();
        it = waits_.erase(it);
    }
    changed_.notify_all();
}

}  // namespace korvelant::runtime
