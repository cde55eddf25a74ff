#pragma once

// Control frames on a stream: the codec (frame_codec.hpp) with Asio reads and writes.
//
//   read_message<M>(stream)   waits for the first length byte without limit (its owner may cancel
//                             it); from that byte on, the rest of the frame and its decoding must
//                             finish within `limit` (5 s).
//   write_message(stream, m)  checks the length before anything is written, then writes the whole
//                             frame within `limit` (5 s).
//
// M is `Authentication`, `Command` or `Event`. Every failure is TunnelError::protocol(): no stage,
// and the cause (I/O error, JSON reader text) is dropped. After a failure the stream stands at an
// unknown place inside a frame and carries no further messages in that direction. Body buffers are
// wiped over their whole capacity whatever the outcome. One reader and one writer at a time per
// stream; reading and writing may run side by side.
//
// Stream is any Asio AsyncReadStream / AsyncWriteStream whose pending operations can be cancelled
// (Asio's per-operation cancellation), in practice the loopback TCP socket: the deadline ends the
// pending read or write that way. Set close-on-exec on its descriptor (core::set_close_on_exec).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "korvelant/core/async.hpp"
#include "korvelant/core/secret.hpp"
#include "korvelant/protocol/frame_codec.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::protocol {

inline constexpr core::Duration k_frame_limit = std::chrono::seconds{5};

namespace detail {

template <class M, class Stream>
boost::asio::awaitable<std::expected<M, TunnelError>> read_frame_rest(Stream& stream, std::uint8_t first) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    std::array<std::uint8_t, 4> header{first, 0, 0, 0};
    auto [header_error, header_read] =
        co_await boost::asio::async_read(stream, boost::asio::buffer(header.data() + 1, 3), as_tuple(use_awaitable));
    if (header_error || header_read != 3) co_return std::unexpected(TunnelError::protocol());
    auto length = frame_body_length(header);
    if (!length) co_return std::unexpected(length.error());
    core::SecretBytes body(*length);  // zero-filled, allocated only after the length passed
    auto [body_error, body_read] =
        co_await boost::asio::async_read(stream, boost::asio::buffer(body), as_tuple(use_awaitable));
    if (body_error || body_read != body.size()) co_return std::unexpected(TunnelError::protocol());
    co_return decode_frame_body<M>(body);
}

template <class Stream>
boost::asio::awaitable<bool> write_all(Stream& stream, const core::SecretBytes& frame) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    // async_write continues partial writes and stops at a write that accepts no bytes, which then
    // shows as a short count.
    auto [error, written] = co_await boost::asio::async_write(stream, boost::asio::buffer(frame), as_tuple(use_awaitable));
    co_return !error && written == frame.size();
}

template <class Stream>
boost::asio::awaitable<std::expected<void, TunnelError>> write_frame(Stream& stream,
                                                                     std::expected<core::SecretBytes, TunnelError> frame,
                                                                     core::Duration limit) {
    if (!frame) co_return std::unexpected(frame.error());
    auto written = co_await core::with_deadline(write_all(stream, *frame), limit);
    if (!written || !*written) co_return std::unexpected(TunnelError::protocol());
    co_return std::expected<void, TunnelError>{};
}

}  // namespace detail

// Reads one framed message of type M.
template <class M, class Stream>
boost::asio::awaitable<std::expected<M, TunnelError>> read_message(Stream& stream, core::Duration limit = k_frame_limit) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    std::uint8_t first = 0;
    auto [error, read] = co_await boost::asio::async_read(stream, boost::asio::buffer(&first, 1), as_tuple(use_awaitable));
    if (error || read != 1) co_return std::unexpected(TunnelError::protocol());
    auto rest = co_await core::with_deadline(detail::read_frame_rest<M>(stream, first), limit);
    if (!rest) co_return std::unexpected(TunnelError::protocol());
    co_return std::move(*rest);
}

// Writes one framed message. The message is serialized at the call, so it need not outlive it.
template <class Stream, class M>
boost::asio::awaitable<std::expected<void, TunnelError>> write_message(Stream& stream, const M& message,
                                                                       core::Duration limit = k_frame_limit) {
    return detail::write_frame(stream, encode_frame(message), limit);
}

}  // namespace korvelant::protocol
