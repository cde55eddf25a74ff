/*
 * Tests the coroutine helpers of the async header on Boost.Asio: deadlines and races, the async
 * mutex, one-shot replies, watches, bounded channels, abortable and blocking tasks, the plain-lock
 * check, and detached spawning. Most tests run a coroutine through the testing run harness and
 * post to the same executor so that spawned coroutines can take a step before their state is
 * checked. Several tests call abort, close, send or set from a separate std::thread, showing that
 * these may come from outside the executor.
 */
#include "korvelant/core/async.hpp"
#include "korvelant/testing/asio_test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace korvelant::core;
using korvelant::testing::run;

namespace {

// as_tuple turns a read error, including a cancellation, into a returned 0 instead of an
// exception.
awaitable<std::size_t> read_one_byte(tcp::socket& socket) {
    char byte = 0;
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::as_tuple(use_awaitable));
    co_return ec ? 0 : n;
}

// The test cancels the original flag later, relying on this copy to see that cancel.
awaitable<int> wait_then_answer(CancelFlag go, std::shared_ptr<std::atomic<bool>> finished, int answer) {
    co_await go.wait();
    finished->store(true);
    co_return answer;
}

// The unreachable co_return makes this a coroutine, so the exception surfaces when it is awaited
// rather than when it is called.
awaitable<int> throw_now() {
    throw std::runtime_error("boom");
    co_return 0;
}

}  // namespace

// The 20 ms deadline must end a read that never completes. A second read on the same socket must
// then still get the byte written afterwards.
TEST(WithDeadline, CancelsThePendingReadWhenTheLimitPasses) {
    run([]() -> awaitable<void> {
        auto pair = co_await korvelant::testing::loopback_pair();
        // Nothing arrives: the deadline ends the read, and the socket stays usable afterwards.
        auto silent = co_await with_deadline(read_one_byte(pair.desktop), 20ms);
        EXPECT_FALSE(silent.has_value());

        co_await asio::async_write(pair.helper, asio::buffer("x", 1), use_awaitable);
        auto answered = co_await with_deadline(read_one_byte(pair.desktop), 10s);
        CO_ASSERT(answered.has_value());
        EXPECT_EQ(*answered, 1u);
    });
}

// Covers all four outcomes of race: deadline when the limit passes, cancelled when the stop flag
// is already raised, the value when the flag is already raised, and failed when the operation
// throws.
TEST(Race, ReturnsAtOnceWithoutWaitingForTheLoser) {
    run([]() -> awaitable<void> {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        CancelFlag go;
        auto lost = co_await race(wait_then_answer(go, finished, 7), 10ms);
        CO_ASSERT(!(lost.has_value()));
        EXPECT_EQ(lost.error(), RaceEnd::deadline);
        // The loser still runs on its own; it finishes once released.
        EXPECT_FALSE(finished->load());
        // Raising the flag releases the parked loser so it does not stay waiting after the test.
        go.cancel();

        CancelFlag stop;
        stop.cancel();
        CancelFlag never;
        // stop was cancelled beforehand, so the race ends as cancelled even with a 10 s limit.
        auto stopped = co_await race(wait_then_answer(never, finished, 1), 10s, stop);
        CO_ASSERT(!(stopped.has_value()));
        EXPECT_EQ(stopped.error(), RaceEnd::cancelled);
        never.cancel();

        CancelFlag ready;
        ready.cancel();
        auto won = co_await race(wait_then_answer(ready, finished, 42), 10s);
        CO_ASSERT(won.has_value());
        EXPECT_EQ(*won, 42);

        auto failed = co_await race(throw_now(), 10s);
        CO_ASSERT(!(failed.has_value()));
        EXPECT_EQ(failed.error(), RaceEnd::failed);
    });
}

namespace {
awaitable<void> take_in_turn(AsyncMutex& mutex, std::vector<int>& order, int id) {
    auto guard = co_await mutex.lock();
    order.push_back(id);
    // Yield while holding the lock so that the others really queue behind it.
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
}

awaitable<bool> lock_within(AsyncMutex& mutex, Duration limit) {
    auto got = co_await with_deadline(mutex.lock(), limit);
    co_return got.has_value();
}
}  // namespace

// Covers try_lock from another thread, a waiter that times out, first-come grants, and moving a
// guard.
TEST(AsyncMutex, GrantsInArrivalOrderAndSurvivesACancelledWaiter) {
    run([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        AsyncMutex mutex;
        auto held = mutex.try_lock();
        CO_ASSERT(held.has_value());

        // try_lock from another thread sees the lock taken.
        bool other_thread_got_it = true;
        std::thread{[&] { other_thread_got_it = mutex.try_lock().has_value(); }}.join();
        EXPECT_FALSE(other_thread_got_it);

        // A waiter that gives up does not block the queue behind it.
        const bool gave_up_waiting = !co_await lock_within(mutex, 10ms);
        EXPECT_TRUE(gave_up_waiting);

        std::vector<int> order;
        for (int id = 1; id <= 3; ++id) spawn_detached(executor, take_in_turn(mutex, order, id), "lock waiter");
        // One post lets the three spawned waiters reach lock() and queue; the order stays empty
        // while the guard is held.
        co_await asio::post(executor, use_awaitable);
        EXPECT_TRUE(order.empty());

        // A moved guard still owns the lock; releasing it lets the waiters in, first come first served.
        AsyncLockGuard moved = std::move(*held);
        EXPECT_FALSE(held->owns_lock());
        EXPECT_FALSE(mutex.try_lock().has_value());
        moved.unlock();
        // This lock queues after waiters 1 to 3, so by the time it is granted all three have run
        // in order.
        auto last = co_await mutex.lock();
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
        last.unlock();
        EXPECT_TRUE(mutex.try_lock().has_value());
    });
}

// A value sent from another thread arrives once. A sender destroyed without sending makes receive
// return nullopt instead of hanging.
TEST(Reply, DeliversOnceOrReportsADroppedSender) {
    run([]() -> awaitable<void> {
        auto [sender, receiver] = make_reply<std::string>();
        std::thread producer{[s = std::move(sender)]() mutable { s.send("done"); }};
        auto value = co_await receiver.receive();
        producer.join();
        CO_ASSERT(value.has_value());
        EXPECT_EQ(*value, "done");

        auto [lost_sender, lost_receiver] = make_reply<int>();
        { auto gone = std::move(lost_sender); }
        auto nothing = co_await lost_receiver.receive();
        EXPECT_FALSE(nothing.has_value());
    });
}

// Two sets before the wait leave only the newest value visible, and the version rises by one per
// set. The thread's copy of the watch updates the same state the coroutine reads.
TEST(Watch, WaitersSeeTheNewestValue) {
    run([]() -> awaitable<void> {
        Watch<int> watch{0};
        const auto seen = watch.version();
        std::thread updater{[watch]() mutable {
            watch.set(1);
            watch.set(2);
        }};
        updater.join();
        auto [value, version] = co_await watch.wait_newer(seen);
        EXPECT_EQ(value, 2);
        EXPECT_EQ(version, seen + 2);
        // Waiting on the current version finds nothing newer, so only the deadline ends it.
        auto unchanged = co_await with_deadline(watch.wait_newer(version), 10ms);
        EXPECT_FALSE(unchanged.has_value());
    });
}

namespace {
// Records the result of each send, true when the item was accepted.
awaitable<void> produce(Channel<int> channel, int count, std::shared_ptr<std::vector<bool>> accepted) {
    for (int i = 0; i < count; ++i) accepted->push_back(co_await channel.send(i));
}
}  // namespace

// With capacity 2 the third try_send is full. The producer's item 0 waits until item 1 is taken,
// then enters behind 2. After close, the buffered 2 and 0 still drain in order before nullopt.
TEST(Channel, BoundsItsBufferAndDeliversBufferedItemsAfterClose) {
    run([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        Channel<int> channel{2};
        EXPECT_EQ(channel.try_send(1), TrySend::sent);
        EXPECT_EQ(channel.try_send(2), TrySend::sent);
        EXPECT_EQ(channel.try_send(3), TrySend::full);
        // A sender waits for room and gets in once an item is taken.
        auto accepted = std::make_shared<std::vector<bool>>();
        spawn_detached(executor, produce(channel, 1, accepted), "producer");
        co_await asio::post(executor, use_awaitable);
        EXPECT_TRUE(accepted->empty());
        auto first = co_await channel.receive();
        EXPECT_EQ(first, 1);
        // This post gives the woken producer its step to finish the send.
        co_await asio::post(executor, use_awaitable);
        EXPECT_EQ(*accepted, std::vector<bool>{true});

        // Closing refuses new items, but the buffered ones still arrive before the end.
        channel.close();
        EXPECT_EQ(channel.try_send(9), TrySend::closed);
        const bool late_send = co_await channel.send(9);
        EXPECT_FALSE(late_send);
        std::vector<std::optional<int>> drained;
        for (int i = 0; i < 3; ++i) drained.push_back(co_await channel.receive());
        EXPECT_EQ(drained, (std::vector<std::optional<int>>{2, 0, std::nullopt}));
        EXPECT_EQ(channel.try_receive(), std::nullopt);
    });
}

// A sender parked on a full channel gets false when the channel closes. A second thread then
// pushes 100 items through a capacity of 4, and they must arrive in order, ending with close.
TEST(Channel, WakesAWaitingSenderWhenClosedAndCarriesItemsAcrossThreads) {
    run([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        Channel<int> full{1};
        EXPECT_EQ(full.try_send(0), TrySend::sent);
        auto accepted = std::make_shared<std::vector<bool>>();
        spawn_detached(executor, produce(full, 1, accepted), "blocked producer");
        co_await asio::post(executor, use_awaitable);
        full.close();
        // Two posts allow one step for the wake and one for the producer to record its result.
        co_await asio::post(executor, use_awaitable);
        co_await asio::post(executor, use_awaitable);
        EXPECT_EQ(*accepted, std::vector<bool>{false});

        Channel<int> channel{4};
        std::thread producer{[channel]() mutable {
            for (int i = 0; i < 100; ++i) {
                while (channel.try_send(i) == TrySend::full) std::this_thread::yield();
            }
            channel.close();
        }};
        int expected = 0;
        for (;;) {
            auto item = co_await channel.receive();
            if (!item) break;
            EXPECT_EQ(*item, expected++);
        }
        producer.join();
        EXPECT_EQ(expected, 100);
    });
}

namespace {
// Only an abort can end this within a test run.
awaitable<int> sleep_for_an_hour() {
    asio::steady_timer timer{co_await asio::this_coro::executor, 1h};
    co_await timer.async_wait(use_awaitable);
    co_return 1;
}
awaitable<int> answer(int value) { co_return value; }
}  // namespace

// An abort from another thread ends a sleeping task as aborted. An abort after completion does not
// change the result, and a throwing task joins as failed with the fixed error text.
TEST(AbortableTask, AbortEndsAWaitingTaskAndJoinReportsIt) {
    run([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto sleeper = AbortableTask<int>::spawn(executor, sleep_for_an_hour());
        std::thread{[&] { sleeper.abort(); }}.join();
        auto aborted = co_await sleeper.join();
        CO_ASSERT(!(aborted.has_value()));
        EXPECT_EQ(aborted.error(), TaskError::aborted);

        auto quick = AbortableTask<int>::spawn(executor, answer(5));
        auto done = co_await quick.join();
        CO_ASSERT(done.has_value());
        EXPECT_EQ(*done, 5);
        quick.abort();  // too late: no effect
        EXPECT_TRUE(quick.is_finished());

        auto thrower = AbortableTask<int>::spawn(executor, throw_now());
        auto failed = co_await thrower.join();
        CO_ASSERT(!(failed.has_value()));
        EXPECT_EQ(failed.error(), TaskError::failed);
        EXPECT_EQ(task_error_text(failed.error()), "task did not complete");
    });
}

namespace {
// Neither flag is ever raised, so only an abort ends the task.
awaitable<int> wait_on_two_flags() {
    const CancelFlag first;
    const CancelFlag second;
    co_await first_of(first.wait(), second.wait());
    co_return 1;
}
}  // namespace

// Aborted inside `first_of`, both branches end by the cancellation and Asio reports them together: still
// an abort, and no escaped exception for a detached task.
TEST(AbortableTask, AnAbortInsideARaceIsAnAbort) {
    run([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto racing = AbortableTask<int>::spawn(executor, wait_on_two_flags());
        // Lets the task start and park inside first_of before it is aborted.
        co_await asio::post(executor, use_awaitable);
        racing.abort();
        auto aborted = co_await racing.join();
        CO_ASSERT(!aborted.has_value());
        EXPECT_EQ(aborted.error(), TaskError::aborted);
    });
}

namespace {
awaitable<int> answer_now() {
    co_return 1;
}

// A race inside a race, as an engine's start keeps its own limits under the lease's deadline.
awaitable<int> race_that_ends_at_once() {
    asio::steady_timer limit{co_await asio::this_coro::executor, 10s};
    auto outcome = co_await first_of(answer_now(), limit.async_wait(use_awaitable));
    co_return outcome.index() == 0 ? std::get<0>(outcome) : 0;
}
}  // namespace

// Races whose operation ends without ever suspending, many at once on four threads of an executor
// that never runs work inline (as the controller's driver counts its work): a loser is cancelled
// from another thread before its first step, between its steps or just after its end, and a losing
// race is cancelled as it ends on its own strand. Each race ends with a result, and none ends the
// process or touches memory that the end of a race freed.
TEST(FirstOf, ALoserCancelledFromAnotherThreadNeverEndsTheProcess) {
    asio::io_context context{4};
    asio::thread_pool pool{2};
    const asio::any_io_executor executor = asio::require(context.get_executor(), asio::execution::blocking.never);
    constexpr int k_tasks = 32;
    constexpr int k_rounds = 150;
    std::atomic<int> finished{0};
    auto task = [&](int seed) -> awaitable<void> {
        CancelFlag raised;
        raised.cancel();
        for (int i = 0; i < k_rounds; ++i) {
            const auto limit = (i + seed) % 2 == 0 ? 0ns : 1ms;
            (void)co_await with_deadline(answer_now(), limit);
            (void)co_await with_deadline(race_that_ends_at_once(), limit);
            (void)co_await race(answer_now(), limit, raised);
            auto work = [] { return 1; };
            (void)co_await with_deadline(run_blocking(pool.get_executor(), std::move(work)), limit);
        }
        finished.fetch_add(1);
    };
    for (int t = 0; t < k_tasks; ++t) spawn_detached(executor, task(t), "race");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
    for (auto& thread : threads) thread.join();
    pool.join();
    EXPECT_EQ(finished.load(), k_tasks);
}

// The work runs on a pool thread while the coroutine resumes on its own thread. A throw becomes
// TaskError::failed, and a void function yields an empty success.
TEST(RunBlocking, RunsOnThePoolAndTurnsAnExceptionIntoAnError) {
    asio::thread_pool pool{1};
    run([&]() -> awaitable<void> {
        const auto caller = std::this_thread::get_id();
        auto where = co_await run_blocking(pool.get_executor(), [] { return std::this_thread::get_id(); });
        CO_ASSERT(where.has_value());
        EXPECT_NE(*where, caller);
        EXPECT_EQ(std::this_thread::get_id(), caller);

        auto failed = co_await run_blocking(pool.get_executor(), []() -> int { throw std::runtime_error("x"); });
        CO_ASSERT(!(failed.has_value()));
        EXPECT_EQ(failed.error(), TaskError::failed);

        bool ran = false;
        auto nothing = co_await run_blocking(pool.get_executor(), [&] { ran = true; });
        EXPECT_TRUE(nothing.has_value());
        EXPECT_TRUE(ran);
    });
    pool.join();
}

#ifndef NDEBUG
namespace {
// Debug builds only: awaiting while a tracked plain lock is alive must end the process.
awaitable<void> suspend_under_plain_lock(std::mutex& plain) {
    TrackedLock<std::unique_lock<std::mutex>> lock{plain};
    AsyncMutex mutex;
    auto guard = co_await mutex.lock();
}
}  // namespace

TEST(PlainLockCheck, SuspendingUnderAPlainLockEndsTheProcess) {
    std::mutex plain;
    {
        TrackedLock<std::unique_lock<std::mutex>> lock{plain};
        // plain_locks_held counts TrackedLock objects alive on this thread, dropping back to zero
        // when they are destroyed.
        EXPECT_EQ(plain_locks_held(), 1u);
    }
    EXPECT_EQ(plain_locks_held(), 0u);
    EXPECT_EXIT(run([&] { return suspend_under_plain_lock(plain); }), testing::ExitedWithCode(101),
                "plain lock is held across a suspension");
}
#endif

// An exception escaping a detached task ends the process with code 101, and the message names the
// task and the exception text.
TEST(SpawnDetached, AnEscapingExceptionEndsTheProcess) {
    EXPECT_EXIT(
        {
            asio::io_context context;
            spawn_detached(context.get_executor(), []() -> awaitable<void> {
                throw std::runtime_error("lost");
                co_return;
            }(), "doomed");
            context.run();
        },
        testing::ExitedWithCode(101), "task doomed ended with an exception: lost");
}

TEST(CloseOnExec, IsSetOnAnAcceptedSocket) {
    asio::io_context context;
    tcp::acceptor acceptor{context, tcp::endpoint{asio::ip::address_v4::loopback(), 0}};
    ASSERT_TRUE(set_close_on_exec(acceptor.native_handle()));
    EXPECT_NE(::fcntl(acceptor.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
    // An invalid descriptor makes set_close_on_exec report failure.
    EXPECT_FALSE(set_close_on_exec(-1));
}

namespace {
awaitable<bool> readable(Channel<int> channel) {
    co_await channel.wait_readable();
    co_return true;
}

// Records on which thread it was released.
class ReleaseWitness {
public:
    explicit ReleaseWitness(std::shared_ptr<std::atomic<std::thread::id>> where) : where_(std::move(where)) {}
    ReleaseWitness(ReleaseWitness&& other) noexcept : where_(std::move(other.where_)) {}
    ReleaseWitness& operator=(ReleaseWitness&&) = delete;
    ~ReleaseWitness() {
        if (where_) where_->store(std::this_thread::get_id());
    }

private:
    std::shared_ptr<std::atomic<std::thread::id>> where_;
};
}  // namespace

// wait_readable only signals readiness: a timed-out wait and two successful ones leave item 7 in
// place. A close from another thread also wakes a waiter on an empty channel.
TEST(Channel, WaitReadableTakesNothingAndWakesOnClose) {
    run([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        Channel<int> channel{2};
        // A wait that loses its race takes nothing: the item is still there for the receiver.
        const auto nothing_yet = co_await with_deadline(readable(channel), 5ms);
        EXPECT_FALSE(nothing_yet.has_value());
        EXPECT_EQ(channel.try_send(7), TrySend::sent);
        const auto ready = co_await with_deadline(readable(channel), 10s);
        EXPECT_TRUE(ready.has_value());
        const auto again = co_await with_deadline(readable(channel), 10s);
        EXPECT_TRUE(again.has_value());
        EXPECT_EQ(channel.try_receive(), 7);

        // Parked on an empty channel, a close from another thread wakes it; then nothing is left.
        auto waiter = AbortableTask<bool>::spawn(executor, readable(channel));
        co_await asio::post(executor, use_awaitable);
        EXPECT_FALSE(waiter.is_finished());
        std::thread{[channel]() mutable { channel.close(); }}.join();
        const auto woke = co_await waiter.join();
        EXPECT_TRUE(woke.has_value());
        EXPECT_EQ(channel.try_receive(), std::nullopt);
        EXPECT_TRUE(channel.is_closed());
    });
}

// The pool work is held on a latch, so only abandoning it lets the wait return after 5 ms. Once
// the latch opens and the pool drains, the late result must have been destroyed on a pool thread,
// never on this one.
TEST(BlockingTask, AnAbandonedWaitReturnsAtOnceAndTheLateResultIsReleasedOnThePool) {
    asio::thread_pool pool{1};
    auto released_on = std::make_shared<std::atomic<std::thread::id>>();
    auto held = std::make_shared<std::latch>(1);
    run([&]() -> awaitable<void> {
        // The pool task is held on a latch: a wait that waited for it would never return.
        auto work = [held, released_on] {
            held->wait();
            return ReleaseWitness{released_on};
        };
        auto abandoned = co_await with_deadline(run_blocking_abandonable(pool.get_executor(), std::move(work)), 5ms);
        EXPECT_FALSE(abandoned.has_value());
    });
    held->count_down();
    pool.join();
    EXPECT_NE(released_on->load(), std::thread::id{});
    EXPECT_NE(released_on->load(), std::this_thread::get_id());
}

// A finished BlockingTask keeps its result across repeated waits until take. Work on a pool
// stopped before it ran reports TaskError::aborted instead of hanging the waiter.
TEST(BlockingTask, KeepsItsResultInTheHandleAndReportsWorkThatDidNotComplete) {
    asio::thread_pool pool{1};
    run([&]() -> awaitable<void> {
        auto task = BlockingTask<std::string>::start(pool.get_executor(), [] { return std::string{"kept"}; });
        co_await task.wait();
        co_await task.wait();  // waiting again takes nothing either
        EXPECT_TRUE(task.is_finished());
        CO_ASSERT(task.result().has_value());
        EXPECT_EQ(*task.result(), "kept");
        EXPECT_EQ(task.take(), std::string{"kept"});

        auto failed = co_await run_blocking_abandonable(pool.get_executor(), []() -> int { throw std::runtime_error("x"); });
        CO_ASSERT(!failed.has_value());
        EXPECT_EQ(failed.error(), TaskError::failed);

        bool ran = false;
        auto nothing = co_await run_blocking_abandonable(pool.get_executor(), [&] { ran = true; });
        EXPECT_TRUE(nothing.has_value());
        EXPECT_TRUE(ran);
    });
    pool.join();

    // A pool shut down before the work ran: the waiter hears of it instead of hanging.
    std::optional<BlockingTask<int>> unrun;
    {
        asio::thread_pool stopped{1};
        stopped.stop();
        stopped.join();
        // The task is started on a pool that was already stopped and joined, so its work never
        // runs.
        unrun.emplace(BlockingTask<int>::start(stopped.get_executor(), [] { return 1; }));
    }
    run([&]() -> awaitable<void> {
        co_await unrun->wait();
        auto never = unrun->take();
        CO_ASSERT(!never.has_value());
        EXPECT_EQ(never.error(), TaskError::aborted);
    });
}
