#pragma once

// The supervised tunnel session, in two phases.
//
// Bring-up: the session's key pair, probe password and probe port, the lease client and the session
// clock; then, raced against the desktop program's commands and one limit for the whole of it, the
// lease and the engine's start (the start also bounded by the lease's deadline). `stop` or a closed
// command channel ends the session without failure; `status` or `check` fail it with {protocol},
// since nothing can be answered yet. A verified tunnel is published as one `status` event.
//
// Running loop: answers `status` at once and `check` with a later `checked`, renews the lease before
// it runs out, watches the engine and the lease on every tick, and ends on `stop`, a closed channel,
// the engine's exit, the lease's end, a renewal it cannot accept, or an event it cannot write. The
// check and the renewal in flight each run as their own task and post their end into one completion
// queue; every wait of the loop consumes nothing when it loses, so no command and no result is ever
// dropped by the race.
//
// On every way out the engine is stopped and the session's resources are released in this order:
// the bring-up in progress, the engine process (or its staged files alone), the lease, the session
// clock and the lease client, then the probe password and the private key, both wiped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korvelant/core/secret.hpp"
#include "korvelant/core/time.hpp"
#include "korvelant/helper/engine/start_engine.hpp"
#include "korvelant/helper/lease/lease_client.hpp"
#include "korvelant/helper/session.hpp"
#include "korvelant/helper/tunnel_calls.hpp"

namespace korvelant::helper {

// The supervisor's limits and periods. Production uses the defaults; tests pass small ones.
struct SupervisorLimits {
    std::chrono::milliseconds bring_up_limit{60000};  // from before the lease request to the verified tunnel
    StartLimits start;
    std::chrono::milliseconds tick_period{250};
    std::chrono::milliseconds renewal_retry{5000};  // after a renewal that failed with `network`
    core::Duration frame_limit = protocol::k_frame_limit;  // writing one event
};

// What the supervisor is given beside the session's own arguments.
struct Supervision {
    std::shared_ptr<TunnelCalls> calls;
    boost::asio::any_io_executor blocking_pool;
    SupervisorLimits limits;
    // The session clock's monotonic clock: the lease's instants are read against it.
    std::shared_ptr<const core::MonotonicClock> clock = core::system_monotonic_clock();
};

// The largest `lease_valid_for_ms` ever reported.
inline constexpr std::uint64_t k_max_lease_valid_for_ms = 600000;

// The session's secrets, made first: a WireGuard private key of 32 random bytes, its
// X25519 public key as standard padded base64 (44 characters), and a probe password, the base64
// text (32 characters) of 24 random bytes that are wiped as soon as the text exists.
struct SessionKeys {
    core::SecretBytes private_key;
    std::string public_key;
    core::SecretString probe_password;

    PrivateKeyBytes private_key_bytes() const { return PrivateKeyBytes{private_key.data(), k_private_key_bytes}; }
};
SessionKeys make_session_keys();

// A loopback TCP port that was free a moment ago: bound with SO_REUSEADDR on 127.0.0.1 port 0,
// listened on and closed again, so the engine can bind it. {engine, no stage} on any failure.
std::expected<std::uint16_t, TunnelError> reserve_probe_port();

// Whole milliseconds from `now` until `deadline`, at most 600000; 0 once it has passed.
std::uint64_t lease_valid_for_ms(core::MonotonicClock::time_point deadline, core::MonotonicClock::time_point now);

// True when `renewed` continues `current`: the same device, addresses, endpoint and peer key (as
// values), and an `issued_at` and an `expires_at` each no earlier than the current one's.
bool continues_lease(const core::TunnelLeaseResponse& current, const core::TunnelLeaseResponse& renewed);

// The tick's schedule: the first tick is due at once, each next one a period after the previous
// one was due, so ticks missed while the loop was busy follow one another at once.
class TickSchedule {
public:
    TickSchedule(std::chrono::steady_clock::time_point start, std::chrono::milliseconds period)
        : due_(start), period_(period) {}
    std::chrono::steady_clock::time_point due() const noexcept { return due_; }
    void advance() noexcept { due_ += period_; }

private:
    std::chrono::steady_clock::time_point due_;
    std::chrono::milliseconds period_;
};

// Everything is lent for the call: the status is the session's own, updated in place, and every
// event the supervisor sends goes through `write_event` on `writer`.
boost::asio::awaitable<std::expected<void, TunnelError>> supervise(const Supervision& supervision,
                                                                   std::string_view interface_name,
                                                                   const protocol::SessionRequest& request,
                                                                   protocol::TunnelStatus& status,
                                                                   CommandChannel& commands, ControlSocket& writer);

}  // namespace korvelant::helper
