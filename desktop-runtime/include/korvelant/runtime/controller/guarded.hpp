#pragma once

// Data reachable only through its lock. The plain guards count themselves as tracked locks, so a
// coroutine that suspends while holding one stops a debug build (core/async.hpp).

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "korvelant/core/async.hpp"

namespace korvelant::runtime {

// Shared (read) access to a value behind a std::shared_mutex, for the guard's lifetime.
template <class T>
class ReadGuard {
public:
    ReadGuard(std::shared_mutex& mutex, const T& value) : lock_(mutex), value_(&value) {}
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

private:
    core::TrackedLock<std::shared_lock<std::shared_mutex>> lock_;
    const T* value_;
};

// Exclusive (write) access to a value behind a std::shared_mutex, for the guard's lifetime.
template <class T>
class WriteGuard {
public:
    WriteGuard(std::shared_mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

private:
    core::TrackedLock<std::unique_lock<std::shared_mutex>> lock_;
    T* value_;
};

// Ownership of an `AsyncGuarded` value. Movable, so a held lock can be handed on; `unlock` gives it
// back early, after which the value must not be touched.
template <class T>
class AsyncGuard {
public:
    AsyncGuard(core::AsyncLockGuard lock, T& value) noexcept : lock_(std::move(lock)), value_(&value) {}
    AsyncGuard(AsyncGuard&&) noexcept = default;
    AsyncGuard& operator=(AsyncGuard&&) noexcept = default;

    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    bool owns_lock() const noexcept { return lock_.owns_lock(); }
    void unlock() noexcept { lock_.unlock(); }

private:
    core::AsyncLockGuard lock_;
    T* value_;
};

// A value behind a coroutine mutex: holders may wait while they hold it; waiters are served in order.
template <class T>
class AsyncGuarded {
public:
    explicit AsyncGuarded(T initial) : value_(std::move(initial)) {}
    AsyncGuarded(const AsyncGuarded&) = delete;
    AsyncGuarded& operator=(const AsyncGuarded&) = delete;

    boost::asio::awaitable<AsyncGuard<T>> lock() {
        auto held = co_await mutex_.lock();
        co_return AsyncGuard<T>{std::move(held), value_};
    }
    // Never waits; callable from any thread.
    std::optional<AsyncGuard<T>> try_lock() {
        auto held = mutex_.try_lock();
        if (!held) return std::nullopt;
        return AsyncGuard<T>{std::move(*held), value_};
    }

private:
    core::AsyncMutex mutex_;
    T value_;
};

}  // namespace korvelant::runtime
