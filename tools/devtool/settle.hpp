#pragma once

// How the controller driver knows that the controller has settled without sleeping: every handler
// the runtime or the blocking pool runs, and every service call in flight, is counted as busy work.
// Tasks parked on the manual clock, on a scripted hang or on a lock held by such a task hold no
// count, so once the count is zero nothing moves until the driver moves something.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/query.hpp>

namespace korvelant::devtool {

class BusyCount {
public:
    void add() {
        std::lock_guard lock{mutex_};
        ++count_;
    }
    void done() {
        std::lock_guard lock{mutex_};
        if (--count_ == 0) idle_.notify_all();
    }
    // Blocks until no counted work is left.
    void wait_idle() {
        std::unique_lock lock{mutex_};
        idle_.wait(lock, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t count_ = 0;
};

// Counts one piece of work from its creation until it is released.
class BusyToken {
public:
    explicit BusyToken(std::shared_ptr<BusyCount> busy) : busy_(std::move(busy)) { busy_->add(); }
    BusyToken(BusyToken&& other) noexcept : busy_(std::move(other.busy_)) {}
    BusyToken& operator=(BusyToken&&) = delete;
    BusyToken(const BusyToken&) = delete;
    BusyToken& operator=(const BusyToken&) = delete;
    ~BusyToken() {
        if (busy_) busy_->done();
    }

private:
    std::shared_ptr<BusyCount> busy_;
};

// An executor that never runs work inline and counts each piece from submission to its end (or to
// its destruction unrun).
template <class Inner>
class CountingExecutor {
public:
    CountingExecutor(Inner inner, std::shared_ptr<BusyCount> busy) noexcept
        : inner_(std::move(inner)), busy_(std::move(busy)) {}

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return boost::asio::query(inner_, boost::asio::execution::context);
    }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    CountingExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& f) const {
        boost::asio::require(inner_, boost::asio::execution::blocking.never)
            .execute([f = std::forward<F>(f), token = BusyToken{busy_}]() mutable { std::move(f)(); });
    }

    friend bool operator==(const CountingExecutor& a, const CountingExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.busy_ == b.busy_;
    }
    friend bool operator!=(const CountingExecutor& a, const CountingExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
    std::shared_ptr<BusyCount> busy_;
};

}  // namespace korvelant::devtool
