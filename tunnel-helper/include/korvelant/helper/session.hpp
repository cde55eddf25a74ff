#pragma once

// One privileged session, from the request file to the final event:
//
//   1. root, the invoking user, the request file and its request      (request_file.hpp)
//   2. connection back to the desktop program and the root handshake
//   3. the command reader task and the first status event
//   4. the supervised tunnel session                                  (supervisor.hpp)
//   5. the final event, stopped or failed_detailed, and the release
//
// A failure in 1 to 3 ends the session at once without any event; the exit status is then the only
// report the desktop program gets.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvelant/core/async.hpp"
#include "korvelant/protocol/profile.hpp"
#include "korvelant/helper/tunnel_interface.hpp"
#include "korvelant/protocol/authentication.hpp"
#include "korvelant/protocol/frames.hpp"
#include "korvelant/protocol/messages.hpp"
#include "korvelant/protocol/session_request.hpp"
#include "korvelant/protocol/tunnel_error.hpp"
#include "korvelant/protocol/tunnel_status.hpp"

namespace korvelant::helper {

using protocol::TunnelError;

// Commands that may wait for the supervisor; beyond them the reader stops reading the connection.
inline constexpr std::size_t k_command_capacity = 4;

// The time limits of the control channel. Production uses the defaults; tests pass small ones.
struct ControlLimits {
    core::Duration connect = std::chrono::seconds{5};
    core::Duration handshake = protocol::k_handshake_limit;
    core::Duration frame = protocol::k_frame_limit;
};

using ControlSocket = boost::asio::ip::tcp::socket;
using CommandChannel = core::Channel<protocol::Command>;

// A close-on-exec TCP connection to 127.0.0.1:`port`, made within `limit`; {protocol, helper_callback}
// when it is refused, fails or takes longer.
boost::asio::awaitable<std::expected<ControlSocket, TunnelError>> connect_control(std::uint16_t port,
                                                                                 core::Duration limit);

// The helper's half of the handshake; every failure is {protocol, helper_callback}.
boost::asio::awaitable<std::expected<void, TunnelError>> authenticate_helper(ControlSocket& socket,
                                                                             std::string_view control_nonce,
                                                                             const ControlLimits& limits);

// The reader task: each command read from the connection goes to the channel, waiting while it is
// full. End of stream, any bad frame or an unknown command ends it silently, as does a channel closed
// by the session; the channel is closed when it ends, so the supervisor sees the end.
boost::asio::awaitable<void> read_commands(ControlSocket& socket, CommandChannel commands, core::Duration frame_limit);

// One event as one frame, within the frame limit; {protocol} on any failure.
boost::asio::awaitable<std::expected<void, TunnelError>> write_event(ControlSocket& socket,
                                                                     const protocol::Event& event,
                                                                     core::Duration frame_limit);

// The status a session starts with: the interface name, nothing verified, nothing known.
protocol::TunnelStatus initial_status();

struct Supervision;

// Phases 3 to 5 on an authenticated connection: reader, first status, supervisor, final event and
// release. The request is wiped before this returns. The supervision is lent for the whole call.
boost::asio::awaitable<std::expected<void, TunnelError>> serve_control(ControlSocket socket,
                                                                       protocol::SessionRequest request,
                                                                       const Supervision& supervision,
                                                                       const ControlLimits& limits);

// The whole session on the request file at `request_path`, for a process whose effective user is
// `effective_uid`, under the program's profile (lent for the whole call), with blocking work on
// `blocking_pool`.
boost::asio::awaitable<std::expected<void, TunnelError>> run_session(std::string_view request_path, uid_t effective_uid,
                                                                     const protocol::ProgramProfile& profile,
                                                                     boost::asio::any_io_executor blocking_pool,
                                                                     ControlLimits limits = {});

}  // namespace korvelant::helper
