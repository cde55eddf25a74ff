#pragma once

// Shared pieces of the asynchronous tests: a coroutine runner, connected loopback sockets, and raw
// control frames written as a peer would write them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "korvelant/core/async.hpp"
#include "korvelant/core/close_on_exec.hpp"
#include "korvelant/core/secret.hpp"

// ASSERT_* returns, which a coroutine may not do.
#define CO_ASSERT(condition)                        \
    do {                                            \
        if (!(condition)) {                         \
            ADD_FAILURE() << "failed: " #condition; \
            co_return;                              \
        }                                           \
    } while (false)

namespace korvelant::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs one test coroutine to its end on a fresh context; an exception inside fails the test.
template <class Body>
void run(Body body) {
    asio::io_context context;
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(context, body(), [&](std::exception_ptr e) {
        failure = e;
        finished = true;
    });
    context.run();
    ASSERT_TRUE(finished) << "the test coroutine never finished";
    if (failure) std::rethrow_exception(failure);
}

struct SocketPair {
    tcp::socket desktop;  // the accepting side, as the desktop program holds it
    tcp::socket helper;   // the connecting side, as the helper holds it
};

inline asio::awaitable<SocketPair> loopback_pair() {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor{executor, tcp::endpoint{asio::ip::address_v4::loopback(), 0}};
    core::set_close_on_exec(acceptor.native_handle());
    tcp::socket helper{executor};
    co_await helper.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket desktop = co_await acceptor.async_accept(asio::use_awaitable);
    core::set_close_on_exec(helper.native_handle());
    core::set_close_on_exec(desktop.native_handle());
    co_return SocketPair{std::move(desktop), std::move(helper)};
}

// A control frame header announcing `length` bytes (any value, so tests can announce wrong ones).
inline std::string frame_header(std::uint32_t length) {
    return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                       static_cast<char>(length)};
}

// A control frame around `body`: its 4-byte big-endian length, then the bytes as they are.
inline std::string frame(std::string_view body) {
    return frame_header(static_cast<std::uint32_t>(body.size())).append(body);
}

// Writes `bytes` to the socket as they are (the coroutine keeps its own copy).
inline asio::awaitable<void> send_raw(tcp::socket& socket, std::string bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
}

// The next frame from the socket exactly as it arrived (length and body), or empty text once the
// peer has shut its sending side. A length above 16384 comes back as the header alone.
inline asio::awaitable<std::string> receive_raw_frame(tcp::socket& socket) {
    std::string header(4, '\0');
    auto [header_error, header_read] =
        co_await asio::async_read(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (header_error) co_return std::string{};
    const std::uint32_t length = (std::uint32_t{static_cast<std::uint8_t>(header[0])} << 24) |
                                 (std::uint32_t{static_cast<std::uint8_t>(header[1])} << 16) |
                                 (std::uint32_t{static_cast<std::uint8_t>(header[2])} << 8) |
                                 std::uint32_t{static_cast<std::uint8_t>(header[3])};
    if (length > 16384) co_return header;
    std::string body(length, '\0');
    auto [body_error, body_read] = co_await asio::async_read(socket, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    if (body_error) co_return std::string{};
    co_return header + body;
}

// The coroutine form of fixtures.hpp's `wait_until`: resumes once `done` holds, looking every
// millisecond without blocking the thread, or once `limit` has passed; whether it held.
inline asio::awaitable<bool> async_wait_until(std::function<bool()> done,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    asio::steady_timer pause{co_await asio::this_coro::executor};
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) co_return true;
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return done();
}

inline std::string bytes_text(const core::SecretBytes& bytes) {
    return std::string{reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace korvelant::testing
