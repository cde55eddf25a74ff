// The running loop of a verified tunnel.
//
// Each pass waits until one of four things is there, with waits that take nothing when they lose:
// the command channel holds an item or is closed, the completion queue holds an item, the lease timer
// (armed anew at the current lease's deadline) is due, the tick is due. Then it takes one of them, in
// that order: a command before a finished check or renewal before the lease's end before a tick, so
// that ticks falling due back to back while the loop catches up never hold the others back. Awaiting
// the check or the renewal itself in such a race would cancel it whenever a tick came first, and a
// receive that lost after taking its command would drop it.

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvelant/core/async.hpp"
#include "korvelant/core/fatal.hpp"
#include "session_parts.hpp"

namespace korvelant::helper {

namespace asio = boost::asio;
using protocol::Command;
using protocol::TunnelFailureKind;

namespace {

SessionEnd ended_by(TunnelError error) { return std::unexpected(std::move(error)); }

asio::awaitable<void> check_task(std::shared_ptr<TunnelCalls> calls, core::SecretString password, std::uint16_t port,
                                 Completions completions) {
    try {
        auto result = co_await calls->run_tunnel_probes(std::move(password), port);
        post_completion(completions, CheckEnded{std::move(result)});
    } catch (...) {
        rethrow_cancellation("check");
    }
}

// Borrows the session's parts: the loop awaits it before they go.
asio::awaitable<void> renewal_task(SessionParts& parts) {
    try {
        auto result = co_await parts.supervision.calls->request_tunnel_lease(parts.client, parts.request,
                                                                             parts.keys.public_key, parts.server_clock);
        post_completion(parts.completions, RenewalEnded{std::move(result)});
    } catch (...) {
        rethrow_cancellation("renewal");
    }
}

class SessionLoop {
public:
    SessionLoop(SessionParts& parts, StartedTunnel& tunnel, asio::any_io_executor executor)
        : parts_(parts),
          tunnel_(tunnel),
          executor_(std::move(executor)),
          ticks_(std::chrono::steady_clock::now(), parts.supervision.limits.tick_period) {}

    asio::awaitable<SessionEnd> run() {
        Verdict verdict;
        while (!verdict) verdict = co_await next();
        co_await abandon_tasks();
        co_return std::move(*verdict);
    }

private:
    TunnelLease& lease() { return tunnel_.lease; }
    TunnelCalls& calls() { return *parts_.supervision.calls; }

    // Resumes once a command, a completion, the lease's end or a tick is there; takes nothing.
    asio::awaitable<void> wait_for_something() {
        asio::steady_timer lease_timer{executor_};
        lease_timer.expires_after(lease().deadline - parts_.now());
        asio::steady_timer tick{executor_};
        tick.expires_at(ticks_.due());
        (void)co_await core::first_of(parts_.commands.wait_readable(), parts_.completions.wait_readable(),
                                      lease_timer.async_wait(asio::use_awaitable), tick.async_wait(asio::use_awaitable));
    }

    asio::awaitable<Verdict> next() {
        co_await wait_for_something();
        if (auto command = parts_.commands.try_receive()) co_return co_await on_command(command);
        if (parts_.commands.is_closed()) co_return co_await on_command(std::nullopt);
        if (auto completion = parts_.completions.try_receive()) {
            co_return co_await on_completion(std::move(*completion));
        }
        // The lease decides, not the timer: one armed for an earlier lease cannot end a renewed one.
        if (parts_.now() >= lease().deadline) co_return ended_by(TunnelError::of(TunnelFailureKind::expired));
        if (std::chrono::steady_clock::now() >= ticks_.due()) {
            ticks_.advance();
            co_return on_tick();
        }
        co_return std::nullopt;
    }

    // The engine's exit, then the lease's end.
    Verdict engine_or_lease_gone() {
        if (auto running = calls().engine_exit_status(tunnel_.engine); !running) return ended_by(running.error());
        if (parts_.now() >= lease().deadline) return ended_by(TunnelError::of(TunnelFailureKind::expired));
        return std::nullopt;
    }

    asio::awaitable<Verdict> report(bool checked) {
        const auto written = co_await report_status(parts_, lease(), checked);
        if (!written) co_return ended_by(written.error());
        co_return std::nullopt;
    }

    asio::awaitable<Verdict> on_command(std::optional<Command> command) {
        if (!command || *command == Command::stop) co_return SessionEnd{};
        if (*command == Command::check) {
            // One check at a time: a second `check` is answered by the running one's `checked`.
            if (!check_) {
                check_.emplace(core::AbortableTask<void>::spawn(
                    executor_, check_task(parts_.supervision.calls, core::SecretString{parts_.keys.probe_password},
                                          parts_.probe_port, parts_.completions)));
            }
            co_return std::nullopt;
        }
        if (auto gone = engine_or_lease_gone()) co_return gone;
        co_return co_await report(false);
    }

    asio::awaitable<Verdict> on_completion(Completion completion) {
        if (auto* check = std::get_if<CheckEnded>(&completion)) {
            co_return co_await on_check_ended(std::move(check->result));
        }
        if (auto* renewal = std::get_if<RenewalEnded>(&completion)) {
            co_return co_await on_renewal_ended(std::move(renewal->result));
        }
        core::fatal("guarded bring-up");
    }

    asio::awaitable<Verdict> on_check_ended(std::expected<void, TunnelError> probed) {
        if (!check_) core::fatal("guarded check");
        check_.reset();
        if (auto gone = engine_or_lease_gone()) co_return gone;
        protocol::TunnelStatus& status = parts_.status;
        status.ready = status.tcp_verified = status.udp_verified = probed.has_value();
        status.failure = probed ? std::nullopt : std::optional{probed.error().kind};
        status.failure_detail = probed ? std::nullopt : std::optional{probed.error()};
        co_return co_await report(true);
    }

    asio::awaitable<Verdict> on_renewal_ended(std::expected<TunnelLease, TunnelError> renewed) {
        if (!renewal_) core::fatal("guarded renewal");
        renewal_.reset();
        // However the renewal ended, a lease that has run out meanwhile ends the session.
        if (parts_.now() >= lease().deadline) co_return ended_by(TunnelError::of(TunnelFailureKind::expired));
        if (!renewed) {
            if (renewed.error().kind != TunnelFailureKind::network) co_return ended_by(renewed.error());
            lease().renew_at = parts_.now() + parts_.supervision.limits.renewal_retry;
            co_return std::nullopt;
        }
        if (!continues_lease(lease(), *renewed)) co_return ended_by(TunnelError::of(TunnelFailureKind::entitlement));
        lease() = std::move(*renewed);
        parts_.status.lease_expires_at = lease().expires_at;
        co_return co_await report(false);
    }

    Verdict on_tick() {
        if (auto gone = engine_or_lease_gone()) return gone;
        if (!renewal_ && parts_.now() >= lease().renew_at) {
            renewal_.emplace(core::AbortableTask<void>::spawn(executor_, renewal_task(parts_)));
        }
        return std::nullopt;
    }

    // The check and the renewal in flight end with the session; the renewal borrows the session's
    // parts, so both are awaited to their end.
    asio::awaitable<void> abandon_tasks() {
        if (check_) check_->abort();
        if (renewal_) renewal_->abort();
        if (check_) (void)co_await check_->join();
        if (renewal_) (void)co_await renewal_->join();
        check_.reset();
        renewal_.reset();
    }

    SessionParts& parts_;
    StartedTunnel& tunnel_;
    asio::any_io_executor executor_;
    TickSchedule ticks_;
    std::optional<core::AbortableTask<void>> check_;
    std::optional<core::AbortableTask<void>> renewal_;
};

}  // namespace

asio::awaitable<SessionEnd> run_session_loop(SessionParts& parts, StartedTunnel& tunnel) {
    SessionLoop loop{parts, tunnel, co_await asio::this_coro::executor};
    co_return co_await loop.run();
}

}  // namespace korvelant::helper
