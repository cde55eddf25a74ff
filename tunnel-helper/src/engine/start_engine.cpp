#include "korvelant/helper/engine/start_engine.hpp"

#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvelant/core/async.hpp"

namespace korvelant::helper {

namespace asio = boost::asio;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds length) {
    asio::steady_timer timer{co_await asio::this_coro::executor, length};
    co_await timer.async_wait(asio::use_awaitable);
}

// What the check run's end means: exit status 0 passes; any other end, or a state that cannot be
// read, fails the check with its own stage.
std::expected<void, TunnelError> check_run_outcome(const TunnelError& status) {
    if (status.stage != TunnelStage::engine_exit) {
        TunnelError unreadable = TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_check);
        unreadable.native_code = status.native_code;
        return std::unexpected(unreadable);
    }
    if (status.exit_code == 0U) return {};
    TunnelError failed = TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_check);
    failed.exit_code = status.exit_code;
    failed.engine_diagnostic = status.engine_diagnostic;
    return std::unexpected(failed);
}

// Looks at the check run until it has exited, pausing between two looks.
asio::awaitable<std::expected<void, TunnelError>> watch_check_run(TunnelCalls& calls, EngineProcess& engine,
                                                                  std::chrono::milliseconds poll) {
    for (;;) {
        const auto status = calls.engine_exit_status(engine);
        if (!status) co_return check_run_outcome(status.error());
        co_await pause(poll);
    }
}

asio::awaitable<std::expected<void, TunnelError>> check_run(const EngineStart& start, EngineProcess& engine) {
    // The limit counts from the reader's start, so the run's own start-up is inside it.
    asio::steady_timer limit{co_await asio::this_coro::executor, start.limits.check_run_limit};
    auto outcome = co_await core::first_of(watch_check_run(*start.calls, engine, start.limits.check_poll),
                                           limit.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    // Still running: the release of the engine stops it.
    TunnelError timeout = TunnelError::of(TunnelFailureKind::startup_timeout, TunnelStage::engine_check);
    timeout.engine_diagnostic = start.calls->snapshot_engine_diagnostic(engine);
    co_return std::unexpected(timeout);
}

// Probes until the tunnel answers, keeping each failure in `last_failure`; an engine that is seen to
// have exited ends the wait with its exit.
asio::awaitable<std::expected<void, TunnelError>> probe_until_verified(const EngineStart& start, EngineProcess& engine,
                                                                       const EngineConfigInputs& inputs,
                                                                       std::optional<TunnelError>& last_failure) {
    TunnelCalls& calls = *start.calls;
    for (;;) {
        if (auto running = calls.engine_exit_status(engine); !running) co_return running;
        core::SecretString password{inputs.probe_password};
        auto probed = co_await calls.run_tunnel_probes(std::move(password), inputs.probe_port);
        if (probed) {
            // The probes may have passed on the last breath of an engine that is gone now.
            co_return calls.engine_exit_status(engine);
        }
        last_failure = std::move(probed.error());
        co_await pause(start.limits.probe_retry_pause);
    }
}

asio::awaitable<std::expected<void, TunnelError>> start_up_wait(const EngineStart& start, EngineProcess& engine,
                                                                const EngineConfigInputs& inputs) {
    std::optional<TunnelError> last_failure;
    asio::steady_timer limit{co_await asio::this_coro::executor, start.limits.start_wait_limit};
    auto outcome = co_await core::first_of(probe_until_verified(start, engine, inputs, last_failure),
                                           limit.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    TunnelError timeout = last_failure ? last_failure->with_stage_if_none(TunnelStage::engine_start)
                                       : TunnelError::of(TunnelFailureKind::network, TunnelStage::engine_start);
    // What the engine itself said about its start explains more than the probe's step.
    if (auto diagnosis = start.calls->snapshot_engine_diagnostic(engine)) {
        timeout.engine_diagnostic = std::move(diagnosis);
    }
    co_return std::unexpected(timeout);
}

// Staging on the blocking pool. The wait for it may be abandoned; a staging that ends later
// releases its session directory where it ends.
asio::awaitable<std::expected<StagedEngine, TunnelError>> stage_on_pool(const EngineStart& start,
                                                                        core::SecretString config) {
    auto stage = [calls = start.calls, config = std::move(config)]() mutable {
        return calls->stage_engine(std::move(config));
    };
    auto staged = co_await core::run_blocking_abandonable(start.blocking_pool, std::move(stage));
    if (!staged) co_return std::unexpected(TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_stage));
    if (!*staged) co_return std::unexpected(staged->error().with_stage_if_none(TunnelStage::engine_stage));
    co_return std::move(**staged);
}

}  // namespace

core::UtcTime lease_server_now(const TunnelLease& lease, core::MonotonicClock::time_point now) {
    if (lease.deadline <= now) return lease.expires_at;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(lease.deadline - now);
    return lease.expires_at.plus(-left).value_or(lease.expires_at);
}

asio::awaitable<std::expected<EngineProcess, TunnelError>> start_engine(const EngineStart& start,
                                                                        const TunnelLease& lease,
                                                                        const EngineConfigInputs& inputs) {
    TunnelCalls& calls = *start.calls;
    const core::UtcTime server_now = lease_server_now(lease, start.clock.now());
    auto config = calls.engine_configuration(lease, server_now, inputs);
    if (!config) co_return std::unexpected(config.error().with_stage_if_none(TunnelStage::engine_stage));

    auto staged = co_await stage_on_pool(start, std::move(*config));
    if (!staged) co_return std::unexpected(staged.error());

    // From here the engine process owns the staged files: releasing it on any way out stops
    // whatever runs and removes the session directory.
    EngineProcess engine{std::move(*staged), key_material_from_bytes(inputs.private_key, inputs.probe_password)};
    if (auto spawned = calls.spawn_check(engine); !spawned) {
        co_return std::unexpected(engine_os_failure(spawned.error(), TunnelStage::engine_check));
    }
    if (auto reader = calls.spawn_engine_stderr_reader(engine, TunnelStage::engine_check); !reader) {
        co_return std::unexpected(reader.error());
    }
    if (auto checked = co_await check_run(start, engine); !checked) co_return std::unexpected(checked.error());
    calls.clear_child(engine);

    if (auto absent = calls.ensure_interface_absent(inputs.interface_name); !absent) {
        co_return std::unexpected(absent.error().with_stage_if_none(TunnelStage::interface_inspect));
    }
    if (auto spawned = calls.spawn_run(engine); !spawned) {
        co_return std::unexpected(spawned.error().with_stage_if_none(TunnelStage::engine_spawn));
    }
    if (auto reader = calls.spawn_engine_stderr_reader(engine, TunnelStage::engine_spawn); !reader) {
        co_return std::unexpected(reader.error());
    }
    if (auto verified = co_await start_up_wait(start, engine, inputs); !verified) {
        co_return std::unexpected(verified.error());
    }
    co_return std::move(engine);
}

}  // namespace korvelant::helper
