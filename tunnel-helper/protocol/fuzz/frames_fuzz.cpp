// Control frames from a peer: the first byte picks the message type, the second how the stream
// hands out its bytes, and the rest is the stream. Messages are read until a read fails; each one
// read is framed again and must decode to the same message.

#include <array>
#include <span>

#include "korvelant/fuzz/memory_stream.hpp"
#include "korvelant/protocol/authentication_messages.hpp"
#include "korvelant/protocol/frames.hpp"
#include "korvelant/protocol/messages.hpp"

namespace asio = boost::asio;
namespace protocol = korvelant::protocol;
using korvelant::fuzz::check;

namespace {

template <class M>
void check_frames_again(const M& message) {
    const auto frame = protocol::encode_frame(message);
    if (!frame) return;  // a message read back may still be too long to send
    check(frame->size() > 4, "a frame without a body");
    const auto length = protocol::frame_body_length(std::span<const std::uint8_t, 4>{frame->data(), 4});
    check(length && *length == frame->size() - 4, "a written frame announces another length");
    const auto again = protocol::decode_frame_body<M>(std::span{*frame}.subspan(4));
    check(again && *again == message, "a written message decodes different");
}

template <class M>
asio::awaitable<void> read_until_failure(korvelant::fuzz::MemoryStream& stream) {
    for (;;) {
        auto message = co_await protocol::read_message<M>(stream);
        if (!message) {
            check(message.error() == protocol::TunnelError::protocol(), "a read failed with other than {protocol}");
            co_return;
        }
        check_frames_again(*message);
    }
}

asio::awaitable<void> read_stream(asio::any_io_executor executor, std::span<const std::uint8_t> bytes,
                                  std::uint8_t type, std::uint8_t pieces) {
    korvelant::fuzz::MemoryStream stream{std::move(executor), bytes, pieces};
    switch (type % 3) {
        case 0: co_await read_until_failure<protocol::Authentication>(stream); break;
        case 1: co_await read_until_failure<protocol::Command>(stream); break;
        default: co_await read_until_failure<protocol::Event>(stream); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvelant::fuzz::Input input{data, size};
    const std::uint8_t type = input.byte();
    const std::uint8_t pieces = input.byte();
    if (input.bytes().size() >= 4) {
        const auto length = protocol::frame_body_length(input.bytes().first<4>());
        const std::uint32_t announced = std::uint32_t{data[2]} << 24 | std::uint32_t{data[3]} << 16 |
                                        std::uint32_t{data[4]} << 8 | data[5];
        check(length.has_value() == (announced >= 1 && announced <= protocol::k_max_frame_body),
              "a frame length taken or refused against the bounds");
    }
    // A coroutine of its own: g++ 12 names a coroutine lambda inside an extern "C" function twice.
    korvelant::fuzz::run([&](asio::any_io_executor executor) {
        return read_stream(std::move(executor), input.bytes(), type, pieces);
    });
    return 0;
}
