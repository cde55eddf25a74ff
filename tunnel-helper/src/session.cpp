#include "korvelant/helper/session.hpp"

#include <signal.h>

#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvelant/helper/request_file.hpp"
#include "korvelant/helper/supervisor.hpp"
#include "korvelant/protocol/authentication.hpp"

namespace korvelant::helper {

namespace asio = boost::asio;
using asio::ip::tcp;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

namespace {

TunnelError callback_failed() { return TunnelError::of(TunnelFailureKind::protocol, TunnelStage::helper_callback); }

// Closes the command channel however the reader ends, aborts included, so the supervisor always
// learns that no further command will come.
struct CloseWhenDone {
    CommandChannel& commands;
    ~CloseWhenDone() { commands.close(); }
};

}  // namespace

asio::awaitable<std::expected<ControlSocket, TunnelError>> connect_control(std::uint16_t port, core::Duration limit) {
    ControlSocket socket{co_await asio::this_coro::executor};
    boost::system::error_code error;
    // Opened by hand, so the descriptor is close-on-exec before it is ever connected.
    socket.open(tcp::v4(), error);
    if (error || !core::set_close_on_exec(socket.native_handle())) co_return std::unexpected(callback_failed());
    const tcp::endpoint desktop{asio::ip::address_v4::loopback(), port};
    auto connect = [&socket, desktop]() -> asio::awaitable<bool> {
        auto [failure] = co_await socket.async_connect(desktop, asio::as_tuple(asio::use_awaitable));
        co_return !failure;
    };
    const auto connected = co_await core::with_deadline(connect(), limit);
    if (!connected || !*connected) co_return std::unexpected(callback_failed());
    co_return std::move(socket);
}

asio::awaitable<std::expected<void, TunnelError>> authenticate_helper(ControlSocket& socket,
                                                                      std::string_view control_nonce,
                                                                      const ControlLimits& limits) {
    const auto done = co_await protocol::root_handshake(socket, control_nonce, limits.handshake, limits.frame);
    if (!done) co_return std::unexpected(callback_failed());
    co_return std::expected<void, TunnelError>{};
}

asio::awaitable<void> read_commands(ControlSocket& socket, CommandChannel commands, core::Duration frame_limit) {
    const CloseWhenDone close{commands};
    for (;;) {
        // No limit before a frame's first byte: the desktop program may stay silent for the whole
        // session. Any failure ends the reader without a word on the connection.
        auto command = co_await protocol::read_message<protocol::Command>(socket, frame_limit);
        if (!command) co_return;
        // While the channel is full nothing more is read, so the connection holds the rest.
        if (!co_await commands.send(*command)) co_return;
    }
}

asio::awaitable<std::expected<void, TunnelError>> write_event(ControlSocket& socket, const protocol::Event& event,
                                                              core::Duration frame_limit) {
    return protocol::write_message(socket, event, frame_limit);
}

protocol::TunnelStatus initial_status() {
    protocol::TunnelStatus status;
    status.interface_name = std::string{k_interface_name};
    return status;
}

asio::awaitable<std::expected<void, TunnelError>> serve_control(ControlSocket socket, protocol::SessionRequest request,
                                                                const Supervision& supervision,
                                                                const ControlLimits& limits) {
    CommandChannel commands{k_command_capacity};
    auto executor = co_await asio::this_coro::executor;
    // From here on the session may own an engine and a session directory holding its secrets: a
    // logout, a shutdown or a plain kill ends it as the desktop program's `stop` does, with the
    // engine stopped, the directory removed and `stopped` sent. The signal only closes the command
    // channel from this loop (its handler runs here, not in the signal's context); commands read
    // before it are still answered, as they would be before a `stop`. Should the signals not be
    // caught, they keep their default action.
    asio::signal_set ending{executor};
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        boost::system::error_code ignored;
        ending.add(signal, ignored);
    }
    ending.async_wait([commands](const boost::system::error_code& error, int) mutable {
        if (!error) commands.close();
    });
    auto reader = core::AbortableTask<void>::spawn(executor, read_commands(socket, commands, limits.frame));
    std::expected<void, TunnelError> result;
    {
        // Events are named before they are written: g++ 12 mishandles temporaries with destructors
        // inside a co_await expression.
        protocol::TunnelStatus status = initial_status();
        const std::string interface_name{k_interface_name};
        const protocol::Event first_event{protocol::StatusEvent{status}};
        const auto first = co_await write_event(socket, first_event, limits.frame);
        if (!first) {
            result = std::unexpected(callback_failed());
        } else {
            auto supervised = co_await supervise(supervision, interface_name, request, status, commands, socket);
            if (supervised) {
                // The session's outcome is whether the desktop program could be told it ended.
                const protocol::Event stopped_event{protocol::StoppedEvent{}};
                const auto stopped = co_await write_event(socket, stopped_event, limits.frame);
                if (!stopped) result = std::unexpected(TunnelError::protocol());
            } else {
                // The exit status carries the failure even when this last report cannot be written.
                const protocol::Event failed_event{protocol::FailedDetailedEvent{supervised.error()}};
                (void)co_await write_event(socket, failed_event, limits.frame);
                result = std::unexpected(supervised.error());
            }
        }
    }

    // The reader borrows the socket: it is stopped and awaited before anything else goes.
    reader.abort();
    (void)co_await reader.join();
    commands.close();
    // Only now, after the final event, does the desktop program read the end of the stream.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    protocol::wipe_session_request(request);
    co_return result;
}

asio::awaitable<std::expected<void, TunnelError>> run_session(std::string_view request_path, uid_t effective_uid,
                                                              const protocol::ProgramProfile& profile,
                                                              asio::any_io_executor blocking_pool, ControlLimits limits) {
    auto request = load_session_request(request_path, effective_uid, profile);
    if (!request) co_return std::unexpected(request.error());
    auto socket = co_await connect_control(request->control_port, limits.connect);
    if (!socket) co_return std::unexpected(socket.error());
    const auto authenticated = co_await authenticate_helper(*socket, request->control_nonce.view(), limits);
    if (!authenticated) co_return std::unexpected(authenticated.error());
    Supervision supervision;
    supervision.calls = make_tunnel_calls(profile);
    supervision.blocking_pool = std::move(blocking_pool);
    supervision.limits.frame_limit = limits.frame;
    co_return co_await serve_control(std::move(*socket), std::move(*request), supervision, limits);
}

}  // namespace korvelant::helper
