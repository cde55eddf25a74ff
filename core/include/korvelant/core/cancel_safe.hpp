#pragma once

// A body that a `||` may cancel, made safe against how Asio's co_spawn ends a cancelled task.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace korvelant::core {

// Runs `op` as a task that may be cancelled, such as a branch of `||`. Asio's co_spawn, after a body
// that ended without ever suspending, awaits one more post before it hands the result on, and that
// await throws operation_aborted when the task was cancelled meanwhile (a `||` whose other branch
// finished on another thread): out of the task, where nothing can catch it, so the process ends.
// Here the body's end, value or exception, turns that check off first, so the cancellation reaches
// the `||` as the branch's own outcome.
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

}  // namespace korvelant::core
