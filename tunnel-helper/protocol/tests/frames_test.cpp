/*
 * Tests the framing layer: each message is a 4-byte big-endian length followed by a JSON body of 1
 * to 16384 bytes. The tests check exact wire bytes, the limits on length and body for both reading
 * and writing, and end-of-stream handling. They also check the frame read limit, which starts at
 * the first byte instead of at the call. Each test runs inside run on a loopback pair. Raw bytes
 * from send_raw stand in for a faulty peer, and read_message and write_message are the code under
 * test.
 */
#include "korvelant/protocol/frames.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "korvelant/testing/asio_test_support.hpp"
#include "korvelant/protocol/messages.hpp"

namespace korvelant::protocol {
namespace {

using namespace std::chrono_literals;
using korvelant::testing::frame;
using korvelant::testing::frame_header;
using korvelant::testing::loopback_pair;
using korvelant::testing::run;
using korvelant::testing::send_raw;
using korvelant::testing::tcp;
namespace asio = boost::asio;

// A frame limit long enough never to decide a test by itself.
constexpr core::Duration k_patient = std::chrono::minutes{5};

// A stop command padded with spaces to exactly `size` bytes.
std::string padded_stop(std::size_t size) {
    std::string body = R"({"type":"stop"})";
    // Trailing spaces are whitespace after the JSON value, which the reader accepts. The base body
    // is 15 bytes, so size must be at least that.
    body.append(size - body.size(), ' ');
    return body;
}

// A status event whose body is exactly `size` bytes, by the length of its interface name.
Event status_event_of_size(std::size_t size) {
    TunnelStatus status;
    // The body size with an empty name is measured first. Each 'k' then adds exactly one byte,
    // because it needs no JSON escaping.
    const std::size_t base = encode_body(Event{StatusEvent{status}}).size();
    status.interface_name.assign(size - base, 'k');
    return Event{StatusEvent{std::move(status)}};
}

asio::awaitable<void> send_after(tcp::socket& socket, std::string bytes, core::Duration delay) {
    asio::steady_timer timer{socket.get_executor(), delay};
    co_await timer.async_wait(asio::use_awaitable);
    co_await send_raw(socket, std::move(bytes));
}

asio::awaitable<std::string> read_exactly(tcp::socket& socket, std::size_t n) {
    std::string out(n, '\0');
    // async_read completes only once all n bytes have arrived, so the result is exactly the next n
    // bytes on the wire.
    co_await asio::async_read(socket, asio::buffer(out), asio::use_awaitable);
    co_return out;
}

TEST(Frames, StatusCommandHasItsGoldenBytes) {
    // The header is 0x00000011 = 17, the length of {"type":"status"}, with the most significant
    // byte first.
    const std::string golden = std::string{"\x00\x00\x00\x11", 4} + R"({"type":"status"})";
    auto encoded = encode_frame(Command::status);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(korvelant::testing::bytes_text(*encoded), golden);

    run([&]() -> asio::awaitable<void> {
        auto pair = co_await loopback_pair();
        auto written = co_await write_message(pair.desktop, Command::status);
        CO_ASSERT(written.has_value());
        auto wire = co_await read_exactly(pair.helper, golden.size());
        EXPECT_EQ(wire, golden);
    });
}

TEST(Frames, ReadsOnlyLengthsFromOneTo16384) {
    struct Case {
        std::string_view name;
        std::string bytes;
        bool accepted;
    };
    const Case cases[] = {
        {"16384 bytes", frame(padded_stop(16384)), true},
        {"one byte short of a message", frame("1"), false},
        // Only the header is sent: a reader that tried to read the body would wait for ever.
        {"length 0", frame_header(0), false},
        {"length 16385", frame_header(16385), false},
        {"length 2^32-1", frame_header(0xffffffff), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&]() -> asio::awaitable<void> {
            auto pair = co_await loopback_pair();
            co_await send_raw(pair.helper, c.bytes);
            auto command = co_await read_message<Command>(pair.desktop, k_patient);
            EXPECT_EQ(command.has_value(), c.accepted);
            if (!command) {
                EXPECT_EQ(command.error(), TunnelError::protocol());
            }
        });
    }
}

TEST(Frames, WritesUpTo16384BytesAndNothingForALongerMessage) {
    run([]() -> asio::awaitable<void> {
        auto pair = co_await loopback_pair();
        const Event too_long = status_event_of_size(16385);
        auto refused = co_await write_message(pair.helper, too_long);
        // A status body of 16385 bytes is refused before anything is written.
        CO_ASSERT(!refused.has_value());
        EXPECT_EQ(refused.error(), TunnelError::protocol());

        // Nothing of the refused frame went out: the next frame is the first thing the peer reads.
        const Event largest = status_event_of_size(16384);
        auto written = co_await write_message(pair.helper, largest);
        CO_ASSERT(written.has_value());
        // If any bytes of the refused frame had gone out, this read would see them first and fail
        // to decode.
        auto read = co_await read_message<Event>(pair.desktop, k_patient);
        CO_ASSERT(read.has_value());
        EXPECT_EQ(*read, largest);
    });
}

TEST(Frames, DeadlineStartsAtTheFirstByte) {
    run([]() -> asio::awaitable<void> {
        // A first byte and then silence: the frame limit ends the read.
        auto stalled = co_await loopback_pair();
        co_await send_raw(stalled.helper, std::string{"\x00", 1});
        // After one byte the frame limit is running, so 30 ms of silence ends the read with a
        // protocol error.
        auto late = co_await read_message<Command>(stalled.desktop, 30ms);
        CO_ASSERT(!late.has_value());
        EXPECT_EQ(late.error(), TunnelError::protocol());

        // Silence before the first byte is not limited: a frame that starts well after the frame
        // limit is still read.
        auto quiet = co_await loopback_pair();
        auto executor = co_await asio::this_coro::executor;
        // The sender waits 150 ms, five times the 30 ms frame limit, before the first byte
        // arrives.
        auto sender = core::AbortableTask<void>::spawn(executor, send_after(quiet.helper, frame(R"({"type":"check"})"), 150ms));
        auto command = co_await read_message<Command>(quiet.desktop, 30ms);
        co_await sender.join();
        CO_ASSERT(command.has_value());
        EXPECT_EQ(*command, Command::check);

        // Its owner can still cancel a read that waits for its first byte.
        auto waiting = co_await loopback_pair();
        // With no frame limit given, only the outer with_deadline ends this read.
        auto cancelled = co_await core::with_deadline(read_message<Command>(waiting.desktop), 20ms);
        EXPECT_FALSE(cancelled.has_value());
    });
}

TEST(Frames, EndOfStreamFailsAtOnce) {
    struct Case {
        std::string_view name;
        std::string bytes;
    };
    const Case cases[] = {
        {"before the first byte", ""},
        {"inside the length", std::string{"\x00\x00", 2}},
        {"halfway through the body", frame_header(20) + R"({"type":)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&]() -> asio::awaitable<void> {
            auto pair = co_await loopback_pair();
            // An empty case sends nothing, so the close is the first thing the reader sees.
            if (!c.bytes.empty()) co_await send_raw(pair.helper, c.bytes);
            pair.helper.close();
            auto command = co_await read_message<Command>(pair.desktop, k_patient);
            CO_ASSERT(!command.has_value());
            // Each case must fail at the end of the stream, not wait out k_patient.
            EXPECT_EQ(command.error(), TunnelError::protocol());
        });
    }
}

TEST(Frames, BodyIsOneValueWithOnlyWhitespaceAround) {
    // The outer object is one level, so 127 arrays nest to depth 128 and 128 arrays nest to depth
    // 129. This matches the case names below.
    const std::string deep_ok = R"({"type":"stop","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    const std::string deep_bad = R"({"type":"stop","x":)" + std::string(128, '[') + std::string(128, ']') + "}";
    struct Case {
        std::string_view name;
        std::string body;
        bool accepted;
    };
    const Case cases[] = {
        {"whitespace around", " \t\r\n{\"type\":\"stop\"} \t\r\n", true},
        {"nesting 128", deep_ok, true},
        {"nesting 129", deep_bad, false},
        {"second value", R"({"type":"stop"}{})", false},
        {"trailing comma", R"({"type":"stop"},)", false},
        {"trailing zero byte", std::string{R"({"type":"stop"})"} + std::string{"\0", 1}, false},
        {"empty object", "{}", false},
        {"a string", R"("stop")", false},
        {"a number", "2", false},
        {"not UTF-8", "{\"type\":\"stop\",\"x\":\"\xff\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&]() -> asio::awaitable<void> {
            auto pair = co_await loopback_pair();
            co_await send_raw(pair.helper, frame(c.body));
            auto command = co_await read_message<Command>(pair.desktop, k_patient);
            EXPECT_EQ(command.has_value(), c.accepted);
        });
    }
}

// The helper's side of one exchange: answer the command it reads with `stopped`.
asio::awaitable<void> answer_stop(tcp::socket& socket, std::shared_ptr<std::optional<Command>> seen) {
    auto command = co_await read_message<Command>(socket, k_patient);
    // The command is recorded only if it decoded. The stopped event is sent either way, so the
    // desktop's read always gets an answer.
    if (command) *seen = *command;
    co_await write_message(socket, Event{StoppedEvent{}});
}

TEST(Frames, ReadingAndWritingRunSideBySide) {
    run([]() -> asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto pair = co_await loopback_pair();
        auto seen = std::make_shared<std::optional<Command>>();
        auto helper = core::AbortableTask<void>::spawn(co_await asio::this_coro::executor, answer_stop(pair.helper, seen));
        // The desktop waits for an event while it writes a command on the same socket.
        auto both = read_message<Event>(pair.desktop, k_patient) && write_message(pair.desktop, Command::stop);
        auto [event, written] = co_await std::move(both);
        EXPECT_TRUE(written.has_value());
        EXPECT_TRUE(event.has_value());
        EXPECT_EQ(event, Event{StoppedEvent{}});
        co_await helper.join();
        EXPECT_EQ(*seen, Command::stop);
    });
}

}  // namespace
}  // namespace korvelant::protocol
