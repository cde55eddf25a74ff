#pragma once

// The engine's start for one session, from the accepted lease to a tunnel that carries traffic:
// configuration, staging, the check run, the interface check, the run, and the start-up wait that
// probes the tunnel until it answers. On any failure everything built so far is released (the
// engine stopped, the session directory removed) before the failure is returned; the same holds when
// the caller abandons the start at any wait.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korvelant/core/time.hpp"
#include "korvelant/helper/engine/process.hpp"
#include "korvelant/helper/lease/lease_client.hpp"
#include "korvelant/helper/tunnel_calls.hpp"

namespace korvelant::helper {

// The limits and pauses of the start. Production uses the defaults; tests pass small ones.
struct StartLimits {
    std::chrono::milliseconds check_run_limit{10000};   // the check run, from its reader's start
    std::chrono::milliseconds check_poll{100};          // between two looks at the check run
    std::chrono::milliseconds start_wait_limit{35000};  // the start-up wait of the run
    std::chrono::milliseconds probe_retry_pause{250};   // after a failed probe attempt
};

struct EngineStart {
    std::shared_ptr<TunnelCalls> calls;
    boost::asio::any_io_executor blocking_pool;  // where staging runs
    const core::MonotonicClock& clock;           // the session clock, against the lease's instants
    StartLimits limits;
};

// The current server time as the lease implies it: its `expires_at` less the time left until its
// `deadline`, none left once the deadline has passed (or when the remainder is out of range).
core::UtcTime lease_server_now(const TunnelLease& lease, core::MonotonicClock::time_point now);

// Starts the engine for `lease`. Failures, each with the stage of its step when it has none:
// the configuration's (engine_stage); staging's (engine_stage), {engine, engine_stage} when the
// staging task did not complete; a check run that cannot start {engine, engine_check, errno};
// the reader's; a check run that exits other than 0 {engine, engine_check, its exit code, its
// diagnostic}, whose state cannot be read {engine, engine_check, errno}, or still runs at the limit
// {startup_timeout, engine_check, the reader's diagnosis so far}; the interface check's
// (interface_inspect); the run's start (engine_spawn); an exit during the start-up wait as
// `engine_exit_status` gives it; and at the wait's limit the last probe failure (engine_start) or
// {network, engine_start}, with the reader's diagnosis in place of its own when there is one.
boost::asio::awaitable<std::expected<EngineProcess, TunnelError>> start_engine(const EngineStart& start,
                                                                               const TunnelLease& lease,
                                                                               const EngineConfigInputs& inputs);

}  // namespace korvelant::helper
