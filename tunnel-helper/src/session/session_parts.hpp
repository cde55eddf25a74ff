#pragma once

// What the supervisor's two phases share: the session's parts made before the bring-up, the
// tunnel the bring-up hands over, and the completion queue its tasks post their ends into.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "korvelant/core/async.hpp"
#include "korvelant/core/server_clock.hpp"
#include "korvelant/helper/supervisor.hpp"

namespace korvelant::helper {

// The lease and the running engine of a verified tunnel.
struct StartedTunnel {
    TunnelLease lease;
    EngineProcess engine;
};

struct BringUpEnded {
    std::expected<StartedTunnel, TunnelError> result;
};
struct CheckEnded {
    std::expected<void, TunnelError> result;
};
struct RenewalEnded {
    std::expected<TunnelLease, TunnelError> result;
};
using Completion = std::variant<BringUpEnded, CheckEnded, RenewalEnded>;

// At most one bring-up, or one check and one renewal, are in flight; their ends are taken with
// `try_receive` once `wait_readable` says one is there.
using Completions = core::Channel<Completion>;
inline constexpr std::size_t k_completion_capacity = 2;

// Hands a task's end to the supervisor; a full queue is a broken invariant.
void post_completion(Completions& completions, Completion completion);

// A task's body ends through here when an exception leaves it: its own cancellation goes on
// unwinding, anything else ends the process.
[[noreturn]] void rethrow_cancellation(std::string_view task);

// The session's parts, made before the bring-up and released after the loop, lent to both phases.
struct SessionParts {
    const Supervision& supervision;
    std::string_view interface_name;
    const protocol::SessionRequest& request;
    const SessionKeys& keys;
    std::uint16_t probe_port = 0;
    const LeaseClient& client;
    core::ServerClock& server_clock;
    protocol::TunnelStatus& status;
    CommandChannel& commands;
    ControlSocket& writer;
    Completions completions{k_completion_capacity};

    core::MonotonicClock::time_point now() const { return server_clock.monotonic_now(); }
    EngineConfigInputs engine_inputs() const {
        return EngineConfigInputs{keys.private_key_bytes(), interface_name, probe_port, keys.probe_password.view()};
    }
};

// None: the session goes on. Otherwise how it ends, before the engine is stopped.
using SessionEnd = std::expected<void, TunnelError>;
using Verdict = std::optional<SessionEnd>;

// The lease's remaining validity into the status, then a copy of it as that event.
boost::asio::awaitable<std::expected<void, TunnelError>> report_status(SessionParts& parts, const TunnelLease& lease,
                                                                       bool checked);

// The running loop on a verified tunnel, until the session ends; the check and the renewal still in
// flight are abandoned and awaited before it returns. The engine is left for the caller to stop.
boost::asio::awaitable<SessionEnd> run_session_loop(SessionParts& parts, StartedTunnel& tunnel);

}  // namespace korvelant::helper
