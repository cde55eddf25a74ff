/*
 * Runs coroutine waits and cancellation on top of Boost.Asio: a WaitList keeps parked completion
 * handlers in arrival order, and park() either completes at once when a readiness test passes
 * under the owner's mutex or queues the handler until a wake or a cancellation removes it.
 * CancelFlag and AsyncMutex each keep a shared State holding that mutex, their flag and a
 * WaitList, and the shared pointer travels into park() and each cancellation handler so the State
 * outlives every parked wait. Every completion is posted to the waiter's executor rather than run
 * inline, so no handler runs while a State mutex is held. A thread-local count of held plain locks
 * backs a debug check before each suspension, and exceptions escaping detached tasks end the
 * process unless they are plain aborts.
 */
#include "korvelant/core/async.hpp"

#include <string>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/system_error.hpp>

#include "korvelant/core/fatal.hpp"

namespace asio = boost::asio;

namespace korvelant::core {

namespace {
// Per thread, because a plain lock belongs to the thread that took it; callers raise and lower it
// through adjust_plain_locks.
thread_local std::size_t t_plain_locks = 0;
}  // namespace

std::size_t plain_locks_held() noexcept { return t_plain_locks; }

void detail::adjust_plain_locks(int delta) noexcept {
    // The round trip through a signed type lets a negative delta lower the count without unsigned
    // wrap-around in the addition.
    t_plain_locks = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(t_plain_locks) + delta);
}

void assert_no_plain_lock() noexcept {
#ifndef NDEBUG
    // Only debug builds check; release builds pay nothing for this call.
    if (t_plain_locks != 0) fatal("a plain lock is held across a suspension");
#endif
}

namespace detail {

WaitList::~WaitList() = default;

void WaitList::complete(Entry& entry, boost::system::error_code ec) {
    auto executor = entry.work;
    // Posting rather than calling keeps the handler from running inside the caller's lock, which
    // wake_one's callers hold. The entry's work executor, tracked outstanding work, keeps the
    // executor's run loop alive until the post happens.
    asio::post(executor, [handler = std::move(entry.handler), ec]() mutable {
        // The wait is over: a cancellation that comes now must not reach this list.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        std::move(handler)(ec);
    });
}

bool WaitList::wake_one() {
    if (entries_.empty()) return false;
    // Oldest first: waiters are woken in the order they parked.
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    complete(entry, {});
    return true;
}

void WaitList::wake_all() {
    while (wake_one()) {
    }
}

struct ParkInit {
    std::shared_ptr<void> owner;
    std::mutex* mutex;
    WaitList* list;
    std::function<bool()> ready;

    template <class Handler>
    void operator()(Handler&& handler) {
        // Checked before the State mutex is taken.
        assert_no_plain_lock();
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        std::unique_lock lock{*mutex};
        // The readiness test runs under the owner's mutex, so it cannot race with cancel() or
        // unlock(), which change state and wake under the same mutex; a test that passes may also
        // claim the state, as AsyncMutex::lock does.
        if (ready()) {
            lock.unlock();
            // Even a ready wait completes through a post, never inline inside the initiation.
            asio::post(executor, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
        }
        // Ids grow per list and are never reused, so a cancellation finds exactly its own entry
        // even after others have been removed.
        const std::uint64_t id = list->next_id_++;
        list->entries_.push_back(WaitList::Entry{
            id, asio::any_completion_handler<void(boost::system::error_code)>(std::forward<Handler>(handler)),
            asio::prefer(executor, asio::execution::outstanding_work.tracked)});
        // The type-erased handler forwards its owner's cancellation through a slot of its own; a
        // handler installed on the owner's slot directly would replace that forwarding.
        auto slot = asio::get_associated_cancellation_slot(list->entries_.back().handler);
        // A handler with no cancellation slot can only end by a wake.
        if (!slot.is_connected()) return;
        // Captures copies rather than the ParkInit object, which is gone once the initiation
        // returns; the owner copy keeps the State, its mutex and its list alive for as long as the
        // slot holds this handler.
        slot.assign([owner = owner, mutex = mutex, list = list, id](asio::cancellation_type type) {
            // A cancellation_type of none asks for nothing and is ignored.
            if (type == asio::cancellation_type::none) return;
            // Local copies: completing the entry may release this handler while it still runs.
            const std::shared_ptr<void> keep = owner;
            WaitList* const waits = list;
            std::unique_lock guard{*mutex};
            // No entry with this id means a wake already took it; the cancellation then does
            // nothing and the waiter completes normally.
            for (auto it = waits->entries_.begin(); it != waits->entries_.end(); ++it) {
                if (it->id != id) continue;
                WaitList::Entry entry = std::move(*it);
                waits->entries_.erase(it);
                // Through use_awaitable, this aborted completion makes the co_await throw a
                // system_error with operation_aborted.
                WaitList::complete(entry, asio::error::operation_aborted);
                return;
            }
        });
    }
};

asio::awaitable<void> park(std::shared_ptr<void> owner, std::mutex& mutex, WaitList& list, std::function<bool()> ready) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        ParkInit{std::move(owner), &mutex, &list, std::move(ready)}, asio::use_awaitable);
}

std::exception_ptr first_cause(std::exception_ptr error) noexcept {
    // Unwraps nested multiple_exceptions until a single cause remains, e.g. a group whose first
    // entry is itself a group yields that inner group's first exception; a group with no first
    // exception is returned as it is.
    for (;;) {
        try {
            std::rethrow_exception(error);
        } catch (const asio::multiple_exceptions& several) {
            std::exception_ptr first = several.first_exception();
            if (!first) return error;
            error = std::move(first);
        } catch (...) {
            return error;
        }
    }
}

void escaped_exception(std::exception_ptr error, std::string_view task) noexcept {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(first_cause(error));
    } catch (const boost::system::system_error& e) {
        // An aborted operation counts as a normal end for a detached task: no report, no exit.
        if (e.code() == asio::error::operation_aborted) return;
        what = e.what();
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    fatal("task " + std::string{task} + " ended with an exception: " + what);
}

}  // namespace detail

void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> work, std::string_view task) {
    // The name is copied into the completion because the caller's string_view may be gone when the
    // task ends.
    asio::co_spawn(executor, std::move(work), [name = std::string{task}](std::exception_ptr error) {
        if (error) detail::escaped_exception(error, name);
    });
}

// --- CancelFlag ------------------------------------------------------------------------------------

struct CancelFlag::State {
    std::mutex mutex;
    bool cancelled = false;
    detail::WaitList waiters;
};

CancelFlag::CancelFlag() : state_(std::make_shared<State>()) {}

// Flag and wake happen under one lock, so a wait that starts afterwards sees the flag in its
// readiness test and any wait parked before is woken; cancelling twice wakes nobody the second
// time.
void CancelFlag::cancel() {
    std::lock_guard lock{state_->mutex};
    state_->cancelled = true;
    state_->waiters.wake_all();
}

bool CancelFlag::is_cancelled() const {
    std::lock_guard lock{state_->mutex};
    return state_->cancelled;
}

asio::awaitable<void> CancelFlag::wait() const {
    State* raw = state_.get();
    // raw stays valid inside the readiness test because park holds state_ for the whole wait.
    return detail::park(state_, raw->mutex, raw->waiters, [raw] { return raw->cancelled; });
}

// --- AsyncMutex ------------------------------------------------------------------------------------

struct AsyncLockGuard::State {
    std::mutex mutex;
    bool locked = false;  // while a waiter is parked this stays true: unlocking hands it over
    detail::WaitList waiters;
};

// Releasing the lock held here first hands it to a waiter or frees it before this guard takes over
// the other's lock; self-assignment is skipped so the lock is not dropped.
AsyncLockGuard& AsyncLockGuard::operator=(AsyncLockGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncLockGuard::unlock() noexcept {
    // A moved-from or already released guard has no state and does nothing, so unlocking twice is
    // harmless.
    if (!state_) return;
    {
        std::lock_guard lock{state_->mutex};
        // With a waiter parked the lock passes straight to it and locked stays true, so no
        // try_lock can slip in between; only with nobody waiting does the mutex become free.
        if (!state_->waiters.wake_one()) state_->locked = false;
    }
    state_.reset();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<AsyncLockGuard::State>()) {}

std::optional<AsyncLockGuard> AsyncMutex::try_lock() {
    std::lock_guard lock{state_->mutex};
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return AsyncLockGuard{state_};
}

asio::awaitable<AsyncLockGuard> AsyncMutex::lock() {
    auto state = state_;
    auto* raw = state.get();
    // The readiness test claims the lock when it is free; a waiter woken by unlock() never reruns
    // it, because it already owns the handed-over lock. A cancelled wait throws here and yields no
    // guard.
    co_await detail::park(state, raw->mutex, raw->waiters, [raw] {
        if (raw->locked) return false;
        raw->locked = true;
        return true;
    });
    co_return AsyncLockGuard{std::move(state)};
}

}  // namespace korvelant::core
