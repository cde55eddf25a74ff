#pragma once

// What the asynchronous runtime needs beyond Boost.Asio's own parts: one deadline around a whole
// operation, a race that does not wait for the loser, a FIFO async mutex, a one-shot reply, a watch
// value, a bounded closable channel, a cancel flag, abortable tasks, work on the blocking pool
// (awaited to its end, or abandonable), and the debug check that no plain lock is held across a
// suspension.
//
// Every waiting operation here is an `boost::asio::awaitable` and can be cancelled by its owner
// (Asio's per-operation cancellation, as `first_of` uses it). A cancelled wait ends the way every Asio
// operation awaited with `use_awaitable` ends: the awaiting coroutine sees a
// `boost::system::system_error` with `operation_aborted` and unwinds. Nothing else throws.
//
// g++ 12 destroys an aggregate or lambda temporary twice when it is created inside a full
// expression that holds a co_await (a lambda with a shared_ptr capture then frees what it shares):
// name such a value first and move it in, as in `auto work = [...] {...};
// co_await run_blocking(pool, std::move(work));`.
//
// Link korvelant_core, which brings korvelant_asio; Asio is compiled once in that library.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "korvelant/core/close_on_exec.hpp"
#include "korvelant/core/fatal.hpp"

namespace korvelant::core {

using Duration = std::chrono::steady_clock::duration;

// --- plain locks across suspensions ----------------------------------------------------------------

// The number of plain (blocking) locks this thread holds through `TrackedLock`.
std::size_t plain_locks_held() noexcept;

// Debug builds end the process with "a plain lock is held across a suspension" when this thread
// holds a tracked plain lock; release builds do nothing. Every waiting operation below calls it
// before it suspends: a coroutine that suspends under a std::mutex blocks every other user of that
// mutex for as long as it waits, and may resume on another thread that does not own the lock.
void assert_no_plain_lock() noexcept;

// A plain lock (std::unique_lock, std::shared_lock, std::scoped_lock) that counts itself in
// `plain_locks_held` while it lives. Neither copied nor moved, so the count follows the scope.
template <class Lock>
class TrackedLock {
public:
    template <class... Args>
    explicit TrackedLock(Args&&... args) : lock_(std::forward<Args>(args)...) {
        adjust(+1);
    }
    ~TrackedLock() { adjust(-1); }
    TrackedLock(const TrackedLock&) = delete;
    TrackedLock& operator=(const TrackedLock&) = delete;

    Lock& get() noexcept { return lock_; }

private:
    static void adjust(int delta) noexcept;
    Lock lock_;
};

namespace detail {
void adjust_plain_locks(int delta) noexcept;
}  // namespace detail

template <class Lock>
void TrackedLock<Lock>::adjust(int delta) noexcept {
    detail::adjust_plain_locks(delta);
}

// --- parking coroutines ----------------------------------------------------------------------------

namespace detail {

// The coroutines parked on one condition, first come first served. Every member requires the mutex
// of the object that owns the list; completions are posted, never run inline.
class WaitList {
public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    ~WaitList();

    bool empty() const noexcept { return entries_.empty(); }
    // Resumes the first parked coroutine with success; false when none was parked.
    bool wake_one();
    void wake_all();

private:
    friend struct ParkInit;
    struct Entry {
        std::uint64_t id;
        boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
        boost::asio::any_io_executor work;
    };
    static void complete(Entry& entry, boost::system::error_code ec);
    // A std::list: Boost 1.81's any_completion_handler must not be move-assigned, which erasing
    // from a vector or deque would do.
    std::list<Entry> entries_;
    std::uint64_t next_id_ = 0;
};

// Suspends the calling coroutine until the list wakes it, or resumes it at once when `ready()`,
// called with `mutex` held when the wait starts, answers true (`ready` may take what it waits for
// under that lock). `owner` keeps the mutex and the list alive for a cancellation that comes late.
boost::asio::awaitable<void> park(std::shared_ptr<void> owner, std::mutex& mutex, WaitList& list,
                                  std::function<bool()> ready);

// Ends the process for an exception that escaped a detached task; cancellation is not one.
void escaped_exception(std::exception_ptr error, std::string_view task) noexcept;

// The exception that says why an operation ended. A `||` cancelled from outside ends each branch
// by the cancellation and reports them together as asio::multiple_exceptions; the first of them
// tells what happened.
std::exception_ptr first_cause(std::exception_ptr error) noexcept;

}  // namespace detail

// --- deadlines and races ---------------------------------------------------------------------------

namespace detail {

// Runs `op` so that its end, value or exception, is the outcome its co_spawn reports. Boost 1.81's
// co_spawn, after a body that ended without ever suspending, awaits one more post before it hands
// the result on, and that await throws operation_aborted when the task was cancelled meanwhile: out
// of the task, where nothing can catch it, so the process ends. Turning that check off at the end of
// the body sends the cancellation to the awaiting side as the body's own outcome.
template <class T>
boost::asio::awaitable<T> cancel_safe(boost::asio::awaitable<T> op) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(op);
        } catch (...) {
            error = std::current_exception();
        }
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        try {
            value.emplace(co_await std::move(op));
        } catch (...) {
            error = std::current_exception();
        }
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        if (error) std::rethrow_exception(error);
        co_return std::move(*value);
    }
}

namespace first_of_ops {
using namespace boost::asio::experimental::awaitable_operators;

template <class... T>
using Result = typename decltype((... || std::declval<boost::asio::awaitable<T>>()))::value_type;

// The way in for the awaiter's cancellation. Boost 1.81's co_spawn forwards a cancellation by
// queueing, on the spawned task's strand, a pointer into memory that the task's end frees, so one
// queued just as the race ends reads freed memory. This signal is owned by the forwarding and the
// race together, and is left alone once the race has ended; `ended` is touched on the strand only.
struct Cancellation {
    boost::asio::cancellation_signal signal;
    bool ended = false;
};

// In an optional: co_spawn makes a default value of its result, which a variant may not have.
template <class... T>
boost::asio::awaitable<std::optional<Result<T...>>> all_on_this_strand(std::shared_ptr<Cancellation> cancellation,
                                                                     boost::asio::awaitable<T>... ops) {
    struct Ended {
        Cancellation& cancellation;
        ~Ended() { cancellation.ended = true; }
    };
    const Ended ended{*cancellation};
    auto all = (... || cancel_safe(std::move(ops)));
    co_return co_await std::move(all);
}
}  // namespace first_of_ops

}  // namespace detail

// Asio's `ops[0] || ops[1] || ...`, safe on an executor that runs several threads: the result is the
// index and value of the first operation to finish, and the others are cancelled and awaited to
// their end first. Asio's `||` cancels a loser from the thread of the winner, while the loser may be
// running on another thread: a cancellation that lands between the loser's check and its setting up
// of a wait is lost (the `||` then waits for the loser's own end), and one that lands before the
// loser's first step or after a step that never suspended ends the process (see `cancel_safe`).
// Here the operations, and so every cancellation between them, run on one strand; a cancellation of
// the race itself reaches it on that strand too, and is dropped once the race has ended. Use this
// for every race of awaitables.
template <class... T>
boost::asio::awaitable<detail::first_of_ops::Result<T...>> first_of(boost::asio::awaitable<T>... ops) {
    static_assert(sizeof...(T) >= 2, "race two operations or more");
    assert_no_plain_lock();
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    auto cancellation = std::make_shared<detail::first_of_ops::Cancellation>();
    auto all = detail::first_of_ops::all_on_this_strand(cancellation, std::move(ops)...);
    // The awaiter's cancellation goes to the strand with a share of the signal. Asio clears this
    // forwarding when the race's result comes back; one left by a race that never started finds
    // nothing to cancel.
    const boost::asio::cancellation_state awaiter = co_await boost::asio::this_coro::cancellation_state;
    auto from_awaiter = awaiter.slot();
    if (from_awaiter.is_connected()) {
        from_awaiter.assign([cancellation, strand](boost::asio::cancellation_type type) {
            boost::asio::dispatch(strand, [cancellation, strand, type] {
                if (cancellation->ended) return;
                cancellation->signal.emit(type);
                // co_spawn may pass it on through a handler it queues on this strand, which points
                // into the signal: the signal stays until that handler has run.
                boost::asio::post(strand, [cancellation] {});
            });
        });
    }
    auto to_race = boost::asio::bind_cancellation_slot(cancellation->signal.slot(), boost::asio::use_awaitable);
    auto outcome = co_await boost::asio::co_spawn(strand, std::move(all), to_race);
    co_return std::move(*outcome);
}

// Runs `op` under one deadline for the whole operation. When the limit passes first, `op` is
// cancelled (its pending read or write ends) and, once it has unwound, nothing is returned.
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(boost::asio::awaitable<T> op, Duration limit) {
    static_assert(!std::is_void_v<T>, "give the operation a result");
    assert_no_plain_lock();
    boost::asio::steady_timer timer{co_await boost::asio::this_coro::executor, limit};
    auto both = first_of(std::move(op), timer.async_wait(boost::asio::use_awaitable));
    std::variant<T, std::monostate> outcome = co_await std::move(both);
    if (outcome.index() != 0) co_return std::nullopt;
    co_return std::optional<T>{std::move(std::get<0>(outcome))};
}

// A one-way flag that anyone holding a copy may raise, from any thread; waiters resume once it is
// raised. Copies share the flag.
class CancelFlag {
public:
    CancelFlag();
    void cancel();
    bool is_cancelled() const;
    // Resumes once the flag is raised (at once when it already is).
    boost::asio::awaitable<void> wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Why a race ended without the operation's result.
enum class RaceEnd : std::uint8_t {
    deadline,   // the limit passed first
    cancelled,  // the cancel flag was raised first
    failed,     // the operation ended with an exception
};

namespace detail {
template <class T>
struct RaceState {
    std::mutex mutex;
    std::optional<std::expected<T, RaceEnd>> result;
    WaitList waiters;
};

template <class T>
boost::asio::awaitable<void> race_wait(std::shared_ptr<RaceState<T>> state) {
    RaceState<T>* raw = state.get();
    co_await park(state, raw->mutex, raw->waiters, [raw] { return raw->result.has_value(); });
}
}  // namespace detail

// Runs `op` as its own task and returns as soon as it finishes, the limit passes or `cancel` is
// raised, whichever comes first. Unlike `first_of`, a lost race does not wait for the operation: it
// keeps running on its own and its result is dropped, so it must own everything it uses and clean up
// after itself.
// T must be default-constructible (Asio's co_spawn makes one when the operation throws).
template <class T>
boost::asio::awaitable<std::expected<T, RaceEnd>> race(boost::asio::awaitable<T> op, Duration limit,
                                                       CancelFlag cancel = CancelFlag{}) {
    static_assert(!std::is_void_v<T>, "give the operation a result");
    assert_no_plain_lock();
    auto executor = co_await boost::asio::this_coro::executor;
    auto state = std::make_shared<detail::RaceState<T>>();
    boost::asio::co_spawn(executor, std::move(op), [state](std::exception_ptr error, T value) {
        std::lock_guard lock{state->mutex};
        if (error) {
            state->result.emplace(std::unexpected(RaceEnd::failed));
        } else {
            state->result.emplace(std::move(value));
        }
        state->waiters.wake_all();
    });
    boost::asio::steady_timer timer{executor, limit};
    auto all = first_of(detail::race_wait(state), timer.async_wait(boost::asio::use_awaitable), cancel.wait());
    auto outcome = co_await std::move(all);
    if (outcome.index() == 1) co_return std::unexpected(RaceEnd::deadline);
    if (outcome.index() == 2) co_return std::unexpected(RaceEnd::cancelled);
    std::lock_guard lock{state->mutex};
    co_return std::move(*state->result);
}

// --- async mutex -----------------------------------------------------------------------------------

class AsyncMutex;

// Ownership of an AsyncMutex; released when destroyed or by `unlock`. Movable, so a lock can be
// handed to the task that finishes the work.
class AsyncLockGuard {
public:
    AsyncLockGuard() = default;
    AsyncLockGuard(AsyncLockGuard&& other) noexcept : state_(std::move(other.state_)) {}
    AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept;
    AsyncLockGuard(const AsyncLockGuard&) = delete;
    AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
    ~AsyncLockGuard() { unlock(); }

    bool owns_lock() const noexcept { return state_ != nullptr; }
    void unlock() noexcept;

private:
    friend class AsyncMutex;
    struct State;
    explicit AsyncLockGuard(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// A mutex for coroutines: `lock` suspends instead of blocking, and waiters get the lock in the order
// they asked for it. `try_lock` never waits and may be called from any thread, also outside the
// runtime. Unlocking hands the lock straight to the first waiter.
class AsyncMutex {
public:
    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    std::optional<AsyncLockGuard> try_lock();
    boost::asio::awaitable<AsyncLockGuard> lock();

private:
    std::shared_ptr<AsyncLockGuard::State> state_;
};

// --- one-shot reply --------------------------------------------------------------------------------

namespace detail {
template <class T>
struct ReplyState {
    std::mutex mutex;
    std::optional<T> value;
    bool closed = false;  // sent, or the sender is gone
    WaitList waiters;
};
}  // namespace detail

template <class T>
class ReplyReceiver;

// The sending end of a one-shot reply. Destroying it unsent tells the receiver no reply will come.
template <class T>
class ReplySender {
public:
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~ReplySender() { close(); }

    // Delivers the reply; callable from any thread, once.
    void send(T value) {
        if (!state_) return;
        {
            std::lock_guard lock{state_->mutex};
            state_->value.emplace(std::move(value));
            state_->closed = true;
            state_->waiters.wake_all();
        }
        state_.reset();
    }

private:
    template <class U>
    friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply();
    explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
    void close() noexcept {
        if (!state_) return;
        std::lock_guard lock{state_->mutex};
        state_->closed = true;
        state_->waiters.wake_all();
        state_.reset();
    }
    std::shared_ptr<detail::ReplyState<T>> state_;
};

// The receiving end: waits for the one reply.
template <class T>
class ReplyReceiver {
public:
    // The reply, or nothing when the sender was dropped without sending (or it was taken already).
    boost::asio::awaitable<std::optional<T>> receive() {
        auto state = state_;
        auto* raw = state.get();
        co_await detail::park(state, raw->mutex, raw->waiters, [raw] { return raw->closed; });
        std::lock_guard lock{raw->mutex};
        std::optional<T> out = std::move(raw->value);
        raw->value.reset();
        co_return out;
    }

private:
    template <class U>
    friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply();
    explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
    auto state = std::make_shared<detail::ReplyState<T>>();
    return {ReplySender<T>{state}, ReplyReceiver<T>{state}};
}

// --- watch value -----------------------------------------------------------------------------------

// A value that one side updates and others observe: each update raises the version, and waiters
// resume with the newest value (intermediate values may be skipped). Copies share the value.
template <class T>
class Watch {
public:
    explicit Watch(T initial) : state_(std::make_shared<State>(std::move(initial))) {}

    // Any thread.
    void set(T value) {
        std::lock_guard lock{state_->mutex};
        state_->value = std::move(value);
        ++state_->version;
        state_->waiters.wake_all();
    }
    T get() const {
        std::lock_guard lock{state_->mutex};
        return state_->value;
    }
    std::uint64_t version() const {
        std::lock_guard lock{state_->mutex};
        return state_->version;
    }
    // The value and its version, once the version is above `seen` (at once when it already is).
    boost::asio::awaitable<std::pair<T, std::uint64_t>> wait_newer(std::uint64_t seen) const {
        auto state = state_;
        auto* raw = state.get();
        co_await detail::park(state, raw->mutex, raw->waiters, [raw, seen] { return raw->version > seen; });
        std::lock_guard lock{raw->mutex};
        co_return std::pair<T, std::uint64_t>{raw->value, raw->version};
    }

private:
    struct State {
        explicit State(T v) : value(std::move(v)) {}
        mutable std::mutex mutex;
        T value;
        std::uint64_t version = 0;
        detail::WaitList waiters;
    };
    std::shared_ptr<State> state_;
};

// --- bounded closable channel ----------------------------------------------------------------------

enum class TrySend : std::uint8_t { sent, full, closed };

// A FIFO queue of at most `capacity` items between tasks. Closing it refuses new items but still
// delivers the buffered ones; receivers see the end only after the last of them. Copies share the
// channel; sending, receiving and closing are safe from any thread.
template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}

    TrySend try_send(T item) {
        std::lock_guard lock{state_->mutex};
        return state_->push(item);
    }
    // Waits for room; false when the channel is closed before the item got in (the item is dropped).
    boost::asio::awaitable<bool> send(T item) {
        auto state = state_;
        auto* raw = state.get();
        for (;;) {
            TrySend outcome = TrySend::full;
            co_await detail::park(state, raw->mutex, raw->senders, [raw, &item, &outcome] {
                outcome = raw->push(item);
                return outcome != TrySend::full;
            });
            if (outcome != TrySend::full) co_return outcome == TrySend::sent;
        }
    }

    // Resumes once an item is buffered or the channel is closed (at once when either holds). It
    // takes nothing, so it may lose a race without losing an item: take it with `try_receive`, which
    // answers nothing exactly when the channel is closed and drained (for its only receiver).
    boost::asio::awaitable<void> wait_readable() {
        auto state = state_;
        auto* raw = state.get();
        co_await detail::park(state, raw->mutex, raw->receivers,
                              [raw] { return !raw->items.empty() || raw->closed; });
    }

    // The next item without waiting; nothing when none is buffered.
    std::optional<T> try_receive() {
        std::lock_guard lock{state_->mutex};
        return state_->pop();
    }
    // The next item; nothing once the channel is closed and empty.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto state = state_;
        auto* raw = state.get();
        for (;;) {
            std::optional<T> item;
            bool ended = false;
            co_await detail::park(state, raw->mutex, raw->receivers, [raw, &item, &ended] {
                item = raw->pop();
                ended = !item && raw->closed;
                return item.has_value() || ended;
            });
            if (item || ended) co_return item;
        }
    }

    // Any thread; idempotent.
    void close() {
        std::lock_guard lock{state_->mutex};
        state_->closed = true;
        state_->senders.wake_all();
        state_->receivers.wake_all();
    }
    bool is_closed() const {
        std::lock_guard lock{state_->mutex};
        return state_->closed;
    }

private:
    struct State {
        explicit State(std::size_t c) : capacity(c) {}
        TrySend push(T& item) {
            if (closed) return TrySend::closed;
            if (items.size() >= capacity) return TrySend::full;
            items.push_back(std::move(item));
            receivers.wake_all();
            return TrySend::sent;
        }
        std::optional<T> pop() {
            if (items.empty()) return std::nullopt;
            std::optional<T> out{std::move(items.front())};
            items.pop_front();
            senders.wake_all();
            return out;
        }
        mutable std::mutex mutex;
        std::size_t capacity;
        std::deque<T> items;
        bool closed = false;
        detail::WaitList senders;
        detail::WaitList receivers;
    };
    std::shared_ptr<State> state_;
};

// --- tasks -----------------------------------------------------------------------------------------

// Why a task gave no result. Both read "task did not complete".
enum class TaskError : std::uint8_t {
    failed,   // an exception escaped it
    aborted,  // it was aborted or cancelled
};
constexpr std::string_view k_task_not_completed = "task did not complete";
constexpr std::string_view task_error_text(TaskError) noexcept { return k_task_not_completed; }

// Starts a coroutine that nobody joins. An exception escaping it is a broken invariant and ends
// the process with `task` in the message (asio::detached would drop it silently); cancellation is
// a normal end.
void spawn_detached(boost::asio::any_io_executor executor, boost::asio::awaitable<void> work, std::string_view task);

namespace detail {
struct Unit {};
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <class T>
struct TaskState {
    std::mutex mutex;
    std::optional<std::expected<Stored<T>, TaskError>> result;
    WaitList waiters;
    boost::asio::cancellation_signal signal;
    boost::asio::any_io_executor executor;
};

template <class T>
std::expected<Stored<T>, TaskError> task_outcome(std::exception_ptr error) {
    try {
        std::rethrow_exception(first_cause(error));
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) return std::unexpected(TaskError::aborted);
    } catch (...) {
    }
    return std::unexpected(TaskError::failed);
}
}  // namespace detail

// A coroutine running as its own task that its owner can abort and await. Aborting cancels the
// operation it is waiting on (terminal cancellation); the task then unwinds. Run it on a strand or a
// single-threaded context: the abort is delivered through the task's executor.
template <class T>
class AbortableTask {
public:
    using Result = std::expected<detail::Stored<T>, TaskError>;

    static AbortableTask spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<T> work) {
        auto state = std::make_shared<detail::TaskState<T>>();
        state->executor = executor;
        auto slot = state->signal.slot();
        if constexpr (std::is_void_v<T>) {
            boost::asio::co_spawn(executor, std::move(work),
                                  boost::asio::bind_cancellation_slot(slot, [state](std::exception_ptr error) {
                                      finish(*state, error ? detail::task_outcome<T>(error) : Result{});
                                  }));
        } else {
            boost::asio::co_spawn(executor, std::move(work),
                                  boost::asio::bind_cancellation_slot(slot, [state](std::exception_ptr error, T value) {
                                      finish(*state, error ? detail::task_outcome<T>(error) : Result{std::move(value)});
                                  }));
        }
        return AbortableTask{std::move(state)};
    }

    // Any thread; no effect once the task has finished.
    void abort() {
        auto state = state_;
        boost::asio::post(state->executor, [state] {
            std::unique_lock lock{state->mutex};
            if (state->result) return;
            lock.unlock();
            state->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }
    bool is_finished() const {
        std::lock_guard lock{state_->mutex};
        return state_->result.has_value();
    }
    // The task's result; `TaskError::aborted` after an abort that came before it finished. A
    // move-only result (a handle that owns something) is moved out: join such a task once.
    boost::asio::awaitable<Result> join() {
        auto state = state_;
        auto* raw = state.get();
        co_await detail::park(state, raw->mutex, raw->waiters, [raw] { return raw->result.has_value(); });
        std::lock_guard lock{raw->mutex};
        if constexpr (std::is_copy_constructible_v<Result>) {
            co_return *raw->result;
        } else {
            co_return std::move(*raw->result);
        }
    }

private:
    explicit AbortableTask(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
    static void finish(detail::TaskState<T>& state, Result result) {
        std::lock_guard lock{state.mutex};
        state.result.emplace(std::move(result));
        state.waiters.wake_all();
    }
    std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> invoke_here(F f) {
    co_return f();
}
}  // namespace detail

// Runs `f` on the blocking pool (`pool` is its executor) and resumes on the caller's executor with
// its result. An exception escaping `f` becomes `TaskError::failed` ("task did not complete").
// A caller that races this (`first_of`, `with_deadline`) still waits for `f` to end; where the caller
// must be able to give up at once, use `run_blocking_abandonable` below. Name `f` before the co_await
// (see the top of this file).
template <class Executor, class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, TaskError>> run_blocking(Executor pool, F f) {
    using R = std::invoke_result_t<F&>;
    assert_no_plain_lock();
    // `f` cannot be interrupted, so the pool task is given no cancellation: one delivered from another
    // thread as `f` returns would end the process (see `detail::cancel_safe`). A cancelled caller
    // sees its cancellation at its next wait.
    auto uncancelled = [] {
        return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot{}, boost::asio::use_awaitable);
    };
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<R>) {
            co_await boost::asio::co_spawn(pool, detail::invoke_here(std::move(f)), uncancelled());
            co_return std::expected<R, TaskError>{};
        } else {
            R value = co_await boost::asio::co_spawn(pool, detail::invoke_here(std::move(f)), uncancelled());
            co_return std::expected<R, TaskError>{std::move(value)};
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_return std::unexpected(detail::task_outcome<void>(error).error());
}

// --- abandonable work on the blocking pool ----------------------------------------------------------

namespace detail {
template <class R>
struct BlockingState {
    std::mutex mutex;
    std::optional<std::expected<Stored<R>, TaskError>> result;
    WaitList waiters;
};

// The job posted to the pool. It owns a share of the state until the work has run; a job the pool
// destroys unrun (the pool was stopped) reports itself aborted, so no waiter hangs.
template <class R, class F>
class BlockingJob {
public:
    BlockingJob(std::shared_ptr<BlockingState<R>> state, F f) : state_(std::move(state)), f_(std::move(f)) {}
    BlockingJob(BlockingJob&&) noexcept = default;
    BlockingJob& operator=(BlockingJob&&) = delete;
    BlockingJob(const BlockingJob&) = delete;
    BlockingJob& operator=(const BlockingJob&) = delete;
    ~BlockingJob() {
        if (state_) finish(std::unexpected(TaskError::aborted));
    }

    void operator()() {
        std::expected<Stored<R>, TaskError> outcome = std::unexpected(TaskError::failed);
        try {
            if constexpr (std::is_void_v<R>) {
                f_();
                outcome.emplace();
            } else {
                outcome.emplace(f_());
            }
        } catch (...) {
        }
        finish(std::move(outcome));
    }

private:
    void finish(std::expected<Stored<R>, TaskError> outcome) {
        {
            std::lock_guard lock{state_->mutex};
            state_->result.emplace(std::move(outcome));
            state_->waiters.wake_all();
        }
        // When no handle is left, this drops the last share: a late result is released here.
        state_.reset();
    }

    std::shared_ptr<BlockingState<R>> state_;
    F f_;
};
}  // namespace detail

// Work on the blocking pool that its owner may stop waiting for at any moment. Blocking code cannot
// be interrupted, so the work runs to its end; its result stays in the handle until taken. When
// every handle is gone by the time the result lands, it is released right there on the pool thread:
// a result that owns something (a file it created, a temporary file) then removes it itself.
// Unlike `run_blocking` under `first_of`, nobody waits for a pool task that lost a race.
template <class R>
class BlockingTask {
public:
    using Result = std::expected<detail::Stored<R>, TaskError>;

    // Posts `f` to `pool`. An exception escaping `f` becomes `TaskError::failed`; a pool stopped
    // before `f` ran gives `TaskError::aborted`.
    template <class Executor, class F>
    static BlockingTask start(Executor pool, F f) {
        auto state = std::make_shared<detail::BlockingState<R>>();
        boost::asio::post(pool, detail::BlockingJob<R, F>{state, std::move(f)});
        return BlockingTask{std::move(state)};
    }

    // Resumes once the result is in (at once when it is). It takes nothing, so it may lose a race.
    boost::asio::awaitable<void> wait() const {
        auto state = state_;
        auto* raw = state.get();
        co_await detail::park(state, raw->mutex, raw->waiters, [raw] { return raw->result.has_value(); });
    }
    bool is_finished() const {
        std::lock_guard lock{state_->mutex};
        return state_->result.has_value();
    }
    // The result, left in the handle. Only once finished: the pool no longer touches it then.
    const Result& result() const {
        std::lock_guard lock{state_->mutex};
        if (!state_->result) fatal("a blocking task's result was read before it finished");
        return *state_->result;
    }
    // The result, moved out. Only once finished.
    Result take() {
        std::lock_guard lock{state_->mutex};
        if (!state_->result) fatal("a blocking task's result was taken before it finished");
        Result out = std::move(*state_->result);
        return out;
    }

private:
    explicit BlockingTask(std::shared_ptr<detail::BlockingState<R>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::BlockingState<R>> state_;
};

// `f` on the blocking pool, awaited so that the caller can give up at any moment: cancelling this
// wait returns at once, and a result that lands later is released on the pool thread.
template <class Executor, class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, TaskError>> run_blocking_abandonable(Executor pool, F f) {
    using R = std::invoke_result_t<F&>;
    assert_no_plain_lock();
    auto task = BlockingTask<R>::start(pool, std::move(f));
    co_await task.wait();
    auto outcome = task.take();
    if (!outcome) co_return std::unexpected(outcome.error());
    if constexpr (std::is_void_v<R>) {
        co_return std::expected<R, TaskError>{};
    } else {
        co_return std::expected<R, TaskError>{std::move(*outcome)};
    }
}

}  // namespace korvelant::core
