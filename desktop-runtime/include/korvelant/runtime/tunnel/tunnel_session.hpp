#pragma once

// One running privileged session, behind the handle the controller keeps. A session task owns the
// authenticated control connection: it writes `check` and `stop`, an event reader task turns the
// helper's frames into events, and each `status` or `checked` event becomes the new tunnel state.
//
//   controller            session task                       helper
//   check_tunnel_session  -> check request (one at a time) -> {"type":"check"}
//                         <- reply from the next `checked`  <- checked
//   releasing the handle  -> command channel closed        -> {"type":"stop"}, then 15 s for `stopped`
//
// The session never sends `status`. When the helper dies without a final event its connection
// closes, and the session ends with {unavailable}.

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvelant/core/async.hpp"
#include "korvelant/core/time.hpp"
#include "korvelant/protocol/tunnel_error.hpp"
#include "korvelant/protocol/tunnel_status.hpp"
#include "korvelant/runtime/controller/tunnel_port.hpp"
#include "korvelant/runtime/tunnel/tunnel_state.hpp"

namespace korvelant::runtime {

// The desktop side's time limits of a session. Production uses the defaults; tests pass small ones.
struct TunnelTimeLimits {
    core::Duration handshake_limit = std::chrono::seconds{5};  // one helper connection's handshake
    core::Duration stopped_limit = std::chrono::seconds{15};   // `stopped` after `stop`
    core::Duration check_limit = std::chrono::seconds{20};     // the reply to a check
    core::Duration stop_limit = std::chrono::seconds{20};      // the session task's end, then abort
};

// Requests waiting for the session task, at most this many; a sender waits for room.
inline constexpr std::size_t k_tunnel_channel_capacity = 4;

using CheckReply = std::expected<protocol::TunnelStatus, protocol::TunnelError>;
using SessionResult = std::expected<void, protocol::TunnelError>;

namespace detail {
// The command channel, closed when its last sender is released.
struct CommandSenders {
    core::Channel<core::ReplySender<CheckReply>> channel{k_tunnel_channel_capacity};
    ~CommandSenders() { channel.close(); }
};
}  // namespace detail

// The controller's handle of the session (it keeps it as a TunnelSessionHandle).
class TunnelSession final : public TunnelSessionHandle {
public:
    // Use spawn_tunnel_session.
    TunnelSession(TunnelStateReader state, std::shared_ptr<detail::CommandSenders> commands,
                  core::AbortableTask<SessionResult> task, TunnelTimeLimits limits,
                  std::shared_ptr<const core::MonotonicClock> clock);
    TunnelSession(const TunnelSession&) = delete;
    TunnelSession& operator=(const TunnelSession&) = delete;

    // The current status, as clone_tunnel_state reads it now.
    protocol::TunnelStatus tunnel_status_snapshot() const override;

    // Asks the helper to verify the tunnel again and waits at most the check limit for its answer.
    // A check while another is pending gets {protocol} at once. A stopped or ended session answers
    // its state's failure, else {unavailable}; a reply that does not come, the state's failure, else
    // {network}.
    boost::asio::awaitable<CheckReply> check_tunnel_session() override;

    // Releases the command channel (the session task then writes `stop`) and waits at most the stop
    // limit for the task's result; after that the task is aborted and awaited: {unavailable}. A task
    // that did not complete is {unavailable}; with no task left, success.
    boost::asio::awaitable<SessionResult> stop_tunnel_session();
    // The same, as the controller reads it: nothing after a clean stop, else the failure.
    boost::asio::awaitable<std::optional<protocol::TunnelError>> stop() override;

    // The state channel, for the session start's wait for a verified tunnel.
    const TunnelStateReader& state() const noexcept { return state_; }

private:
    protocol::TunnelError failure_or(protocol::TunnelFailureKind kind) const;

    TunnelStateReader state_;
    std::shared_ptr<detail::CommandSenders> commands_;
    std::optional<core::AbortableTask<SessionResult>> task_;
    TunnelTimeLimits limits_;
    std::shared_ptr<const core::MonotonicClock> clock_;
};

// Starts the session task on the authenticated connection (taken over) and answers its handle. The
// session's tasks share one strand, so the connection is used from one thread at a time.
std::unique_ptr<TunnelSession> spawn_tunnel_session(boost::asio::ip::tcp::socket connection, TunnelTimeLimits limits,
                                                    std::shared_ptr<const core::MonotonicClock> clock);

}  // namespace korvelant::runtime
