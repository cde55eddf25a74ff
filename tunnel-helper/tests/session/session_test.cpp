/*
 * Tests the helper's session entry points: parsing the request bytes, reading the command line,
 * mapping a result to an exit status, reading length-prefixed command frames from the desktop
 * connection into a bounded channel, and the first steps of the control connection. Each
 * table-driven test runs every case under SCOPED_TRACE, so a failing case names itself. The
 * coroutine tests run inside testing::run on a loopback pair. The test writes or resets on the
 * desktop end, and the code under test uses the helper end.
 */
#include "korvelant/helper/session.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "korvelant/testing/asio_test_support.hpp"
#include "korvelant/helper/entry.hpp"
#include "korvelant/helper/request_file.hpp"
#include "korvelant/helper/supervisor.hpp"

namespace korvelant::helper {
namespace {

namespace asio = boost::asio;
using protocol::Command;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

// parse_request_bytes takes SecretBytes, so the case text is copied byte for byte into that type.
core::SecretBytes bytes_of(std::string_view text) {
    const auto view = core::as_bytes(text);
    return core::SecretBytes(view.begin(), view.end());
}

// Builds a request for control port 40000 with the built-in API base in both base arguments, then
// serialises it. Every accepted case starts from this text.
std::string valid_request_text() {
    const std::string_view base = protocol::builtin_api_base_url();
    auto request = protocol::new_session_request(40000, core::SecretString{std::string_view{"device-token"}},
                                                 std::string{base}, base);
    return std::string{protocol::to_json(*request).view()};
}

// The cases allow exactly one JSON object with known keys, optionally followed by a single line
// feed. Trailing letters, an extra key, the same values as an array, a zero port and a foreign
// base are all refused. Each refusal carries the same protocol error at request_read.
TEST(RequestBytes, AreParsedAsOneValidObject) {
    const std::string valid = valid_request_text();
    protocol::SessionRequest port_zero;
    // port_zero never sets control_port, which the "port 0" case expects to be zero. The other
    // fields are filled so that the port is the only fault.
    port_zero.control_nonce = core::SecretString{std::string_view{"AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP="}};
    port_zero.device_token = core::SecretString{std::string_view{"device-token"}};
    port_zero.api_base_url = std::string{protocol::builtin_api_base_url()};
    protocol::SessionRequest other_base = port_zero;
    // other_base copies port_zero and gives it a valid port, so its only fault is the base URL.
    other_base.control_port = 40000;
    other_base.api_base_url = "https://api.example.invalid";
    struct Case {
        std::string_view name;
        std::string text;
        bool accepted;
    };
    // "an unknown key" drops the valid text's closing brace and appends the extra member with a
    // new brace. The object stays well-formed JSON and is refused only for the key.
    const Case cases[] = {
        {"the request", valid, true},
        {"a line feed after it", valid + "\n", true},
        {"a letter after it", valid + "x", false},
        {"an unknown key", valid.substr(0, valid.size() - 1) + R"(,"extra":1})", false},
        {"the five values as an array", R"([1,40000,"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=","t",")" +
                                            std::string{protocol::builtin_api_base_url()} + R"("])",
         false},
        {"port 0", std::string{protocol::to_json(port_zero).view()}, false},
        {"another service base", std::string{protocol::to_json(other_base).view()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = parse_request_bytes(bytes_of(c.text), protocol::production_profile());
        ASSERT_EQ(request.has_value(), c.accepted);
        if (!request) {
            // Every refusal must equal this one error, so the error does not tell which rule the
            // request broke.
            EXPECT_EQ(request.error(), TunnelError::of(TunnelFailureKind::protocol, TunnelStage::request_read));
        }
    }
}

// Only an argument list of exactly three entries is accepted: the program name, the literal option
// and one path. The "=" form, another option name, a missing path and an extra argument are each
// refused with a bare protocol error.
TEST(CommandLine, TakesExactlyTheOptionAndOnePath) {
    struct Case {
        std::vector<const char*> args;
        std::optional<std::string_view> path;
    };
    const Case cases[] = {
        {{"helper", "--request-file", "/tmp/d/r.json"}, "/tmp/d/r.json"},
        {{"helper", "--request-file", "relative\xff"}, "relative\xff"},  // judged later, on its bytes
        {{"helper"}, std::nullopt},
        {{"helper", "--request-file"}, std::nullopt},
        {{"helper", "--request-file=/tmp/d/r.json"}, std::nullopt},
        {{"helper", "--request", "/tmp/d/r.json"}, std::nullopt},
        {{"helper", "--request-file", "/tmp/d/r.json", "more"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The count alone does not tell the three-argument cases apart; the failing assertion's
        // values do.
        SCOPED_TRACE(c.args.size());
        const auto path = request_path_argument(c.args);
        ASSERT_EQ(path.has_value(), c.path.has_value());
        if (path) {
            EXPECT_EQ(*path, *c.path);
        } else {
            EXPECT_EQ(path.error(), TunnelError::protocol());
        }
    }
}

// Success gives 0 and a failure gives ten plus its kind's position, so the order of
// TunnelFailureKind is part of the exit contract: permission gives 10, protocol 11, expired 15 and
// unavailable 17.
TEST(ExitStatus, IsTenPlusTheKind) {
    EXPECT_EQ(exit_status({}), 0);
    // The stage plays no part: this error carries gui_privilege and still gives 10.
    EXPECT_EQ(exit_status(std::unexpected(TunnelError::of(TunnelFailureKind::permission, TunnelStage::gui_privilege))), 10);
    EXPECT_EQ(exit_status(std::unexpected(TunnelError::protocol())), 11);
    EXPECT_EQ(exit_status(std::unexpected(TunnelError::of(TunnelFailureKind::expired))), 15);
    EXPECT_EQ(exit_status(std::unexpected(TunnelError::of(TunnelFailureKind::unavailable))), 17);
}

using testing::frame;
using testing::send_raw;

// Lets every other ready task of this thread run for a while.
asio::awaitable<void> yield_many(int times) {
    // Each post suspends this coroutine and queues it behind every handler already ready on the
    // executor. `times` rounds let the reader make progress without relying on a timer.
    for (int i = 0; i < times; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The reader delivers each good command in order and stops at the first bad frame: an unknown
// type, a non-object, a zero length, an oversized length, bytes after the value or a frame cut
// short. Every frame after the stopping point is dropped, and the join is expected to hold a value
// in every case.
TEST(CommandReader, DeliversCommandsUntilTheStreamEndsOrAFrameIsBad) {
    constexpr std::string_view stop = R"({"type":"stop"})";
    struct Case {
        std::string_view name;
        std::string bytes;
        std::vector<Command> delivered;
    };
    const Case cases[] = {
        {"other keys ignored, then end of stream", frame(R"({"type":"check","x":{"y":[]}})") + frame(stop),
         {Command::check, Command::stop}},
        {"an unknown command ends it", frame(R"({"type":"status"})") + frame(R"({"type":"restart"})") + frame(stop),
         {Command::status}},
        {"an array ends it", frame(R"(["stop"])") + frame(stop), {}},
        {"length 0", std::string(4, '\0') + frame(stop), {}},
        {"length 16385", std::string{"\0\0\x40\x01", 4} + std::string(16385, ' '), {}},
        {"data after the value", frame(R"({"type":"stop"} x)") + frame(stop), {}},
        {"a frame cut short", frame(stop).substr(0, 8), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::run([&]() -> asio::awaitable<void> {
            auto pair = co_await testing::loopback_pair();
            co_await send_raw(pair.desktop, c.bytes);
            // shutdown_send gives the helper end-of-stream right after the bytes. The good cases
            // then end on a clean end rather than on the five-second read limit.
            pair.desktop.shutdown(testing::tcp::socket::shutdown_send);
            CommandChannel commands{k_command_capacity};
            auto reader = core::AbortableTask<void>::spawn(co_await asio::this_coro::executor,
                                                           read_commands(pair.helper, commands, std::chrono::seconds{5}));
            std::vector<Command> delivered;
            while (auto command = co_await commands.receive()) delivered.push_back(*command);
            EXPECT_EQ(delivered, c.delivered);
            CO_ASSERT((co_await reader.join()).has_value());
        });
    }
}

// Only one header byte is sent while the socket stays open. Without the 20 ms limit passed to
// read_commands, the receive below would wait forever; with it, the reader is expected to give up
// and close the channel empty.
TEST(CommandReader, GivesUpOnAFrameThatStopsHalfway) {
    testing::run([]() -> asio::awaitable<void> {
        auto pair = co_await testing::loopback_pair();
        // One length byte, then nothing, while the connection stays open.
        const std::string first_byte(1, '\0');
        co_await send_raw(pair.desktop, first_byte);
        CommandChannel commands{k_command_capacity};
        auto reader = core::AbortableTask<void>::spawn(co_await asio::this_coro::executor,
                                                       read_commands(pair.helper, commands, std::chrono::milliseconds{20}));
        EXPECT_EQ(co_await commands.receive(), std::nullopt);
        (void)co_await reader.join();
    });
}

// The reader must stop pulling bytes while the channel is full. Six frames are sent, and the
// channel plus the reader's hand hold five.
TEST(CommandReader, StopsReadingWhileFourCommandsWait) {
    testing::run([]() -> asio::awaitable<void> {
        auto pair = co_await testing::loopback_pair();
        const std::string one = frame(R"({"type":"check"})");
        std::string six;
        for (int i = 0; i < 6; ++i) six += one;
        co_await send_raw(pair.desktop, six);
        CommandChannel commands{k_command_capacity};
        auto reader = core::AbortableTask<void>::spawn(co_await asio::this_coro::executor,
                                                       read_commands(pair.helper, commands, std::chrono::seconds{5}));
        // Four in the channel, the fifth held by the reader, the sixth still in the connection.
        co_await yield_many(200);
        // available() counts bytes received but not yet read by the helper end. Exactly one
        // frame's size means the reader took five frames and left the sixth.
        EXPECT_EQ(pair.helper.available(), one.size());
        for (int i = 0; i < 6; ++i) EXPECT_EQ(co_await commands.receive(), Command::check);
        EXPECT_EQ(pair.helper.available(), 0U);
        // The abort comes after draining. The check below shows that ending by abort, not only by
        // end of stream, closes the channel.
        reader.abort();
        (void)co_await reader.join();
        // An aborted reader still tells the supervisor that nothing more will come.
        EXPECT_TRUE(commands.is_closed());
    });
}

TEST(ControlConnection, RefusedConnectionIsAHelperCallbackFailure) {
    testing::run([]() -> asio::awaitable<void> {
        // A port that was just free: nothing listens on it any more.
        std::uint16_t port = 0;
        {
            // Binding port 0 on loopback lets the system pick a free port. The acceptor is
            // destroyed at the end of the block, so the connect below meets a closed port.
            testing::tcp::acceptor acceptor{co_await asio::this_coro::executor,
                                            testing::tcp::endpoint{asio::ip::address_v4::loopback(), 0}};
            port = acceptor.local_endpoint().port();
        }
        // The refusal is expected well before the five-second limit. It maps to protocol at
        // helper_callback, not to a timeout.
        const auto socket = co_await connect_control(port, std::chrono::seconds{5});
        CO_ASSERT(!socket.has_value());
        EXPECT_EQ(socket.error(), TunnelError::of(TunnelFailureKind::protocol, TunnelStage::helper_callback));
    });
}

TEST(ControlSession, AFirstStatusThatCannotBeWrittenIsAHelperCallbackFailure) {
    testing::run([]() -> asio::awaitable<void> {
        auto pair = co_await testing::loopback_pair();
        // The desktop program resets the connection right after the handshake.
        pair.desktop.set_option(asio::socket_base::linger{true, 0});
        pair.desktop.close();
        const std::string_view base = protocol::builtin_api_base_url();
        auto request = protocol::new_session_request(40000, core::SecretString{std::string_view{"device-token"}},
                                                     std::string{base}, base);
        CO_ASSERT(request.has_value());
        const ControlLimits limits;
        Supervision supervision;
        supervision.calls = make_tunnel_calls(protocol::production_profile());
        // The test's own executor serves as the blocking pool, so everything runs on the one test
        // thread.
        supervision.blocking_pool = co_await asio::this_coro::executor;
        const auto outcome = co_await serve_control(std::move(pair.helper), std::move(*request), supervision, limits);
        CO_ASSERT(!outcome.has_value());
        // The expected error carries the helper_callback stage. A failed status write inside the
        // supervisor itself gives a bare protocol error instead.
        EXPECT_EQ(outcome.error(), TunnelError::of(TunnelFailureKind::protocol, TunnelStage::helper_callback));
    });
}

}  // namespace
}  // namespace korvelant::helper
