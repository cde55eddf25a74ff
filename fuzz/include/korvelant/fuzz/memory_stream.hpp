#pragma once

// An Asio stream over bytes in memory, for targets that drive a stream reader: reads hand out the
// input in uneven pieces (as a socket would), then end of file; writes are kept. Each operation
// completes through the executor, never inside the initiating call. `run` runs one coroutine on a
// fresh context, so nothing carries over from one input to the next.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "korvelant/fuzz/fuzz.hpp"

namespace korvelant::fuzz {

class MemoryStream {
public:
    using executor_type = boost::asio::any_io_executor;

    // `pieces` picks the size of each read (1 to 64 bytes, from a small generator it seeds); 0 hands
    // out everything a read asks for.
    MemoryStream(executor_type executor, std::span<const std::uint8_t> bytes, std::uint8_t pieces = 0)
        : executor_(std::move(executor)), rest_(bytes), state_(pieces) {}

    executor_type get_executor() const noexcept { return executor_; }
    std::size_t remaining() const noexcept { return rest_.size(); }
    const std::vector<std::uint8_t>& written() const noexcept { return written_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) {
                boost::system::error_code error;
                std::size_t count = 0;
                if (boost::asio::buffer_size(into) == 0) {
                    // Nothing asked, nothing read, as on a socket.
                } else if (rest_.empty()) {
                    error = boost::asio::error::eof;
                } else {
                    const std::size_t piece = std::min(next_piece(), rest_.size());
                    count = boost::asio::buffer_copy(into, boost::asio::buffer(rest_.data(), piece));
                    rest_ = rest_.subspan(count);
                }
                complete(std::move(handler), error, count);
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& from) {
                const std::size_t count = boost::asio::buffer_size(from);
                const std::size_t at = written_.size();
                written_.resize(at + count);
                boost::asio::buffer_copy(boost::asio::buffer(written_.data() + at, count), from);
                complete(std::move(handler), boost::system::error_code{}, count);
            },
            token, buffers);
    }

private:
    std::size_t next_piece() noexcept {
        if (state_ == 0) return rest_.size();
        state_ = static_cast<std::uint8_t>(state_ * 109 + 89);
        return 1 + state_ % 64;
    }

    template <class Handler>
    void complete(Handler handler, boost::system::error_code error, std::size_t count) {
        auto executor = boost::asio::get_associated_executor(handler, executor_);
        boost::asio::post(executor, [handler = std::move(handler), error, count]() mutable {
            std::move(handler)(error, count);
        });
    }

    executor_type executor_;
    std::span<const std::uint8_t> rest_;
    std::uint8_t state_;
    std::vector<std::uint8_t> written_;
};

// Runs `body(executor)` to its end on a fresh context. An exception escaping it is a fault.
template <class Body>
void run(Body body) {
    boost::asio::io_context context;
    bool finished = false;
    boost::asio::co_spawn(context, body(context.get_executor()), [&](std::exception_ptr error) {
        if (error) fail("an exception left the coroutine");
        finished = true;
    });
    context.run();
    check(finished, "the coroutine never finished");
}

}  // namespace korvelant::fuzz
