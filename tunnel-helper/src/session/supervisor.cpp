#include "korvelant/helper/supervisor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvelant/core/async.hpp"
#include "korvelant/core/crypto.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/core/fatal.hpp"
#include "korvelant/core/unique_fd.hpp"
#include "session_parts.hpp"

namespace korvelant::helper {

namespace asio = boost::asio;
using protocol::Command;
using protocol::TunnelFailureKind;

namespace {

constexpr std::size_t k_probe_password_bytes = 24;

TunnelError expired() { return TunnelError::of(TunnelFailureKind::expired); }

// --- the bring-up task -----------------------------------------------------------------------------

asio::awaitable<void> start_into(std::optional<std::expected<EngineProcess, TunnelError>>& out,
                                 const EngineStart& start, const TunnelLease& lease, const EngineConfigInputs& inputs) {
    out.emplace(co_await start_engine(start, lease, inputs));
}

// The engine's start bounded by the lease's deadline: when the deadline comes first the start is
// abandoned, which releases what it built.
asio::awaitable<std::expected<EngineProcess, TunnelError>> start_within_lease(SessionParts& parts,
                                                                              const TunnelLease& lease) {
    const Supervision& supervision = parts.supervision;
    const EngineStart start{supervision.calls, supervision.blocking_pool, parts.server_clock.monotonic_clock(),
                            supervision.limits.start};
    const EngineConfigInputs inputs = parts.engine_inputs();
    std::optional<std::expected<EngineProcess, TunnelError>> started;
    asio::steady_timer deadline{co_await asio::this_coro::executor};
    deadline.expires_after(lease.deadline - parts.now());
    const auto first = co_await core::first_of(start_into(started, start, lease, inputs), deadline.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return std::unexpected(expired());
    co_return std::move(*started);
}

// The lease, then the engine's start under its deadline, then the deadline once more.
asio::awaitable<std::expected<StartedTunnel, TunnelError>> bring_up_steps(SessionParts& parts) {
    auto lease = co_await parts.supervision.calls->request_tunnel_lease(parts.client, parts.request,
                                                                        parts.keys.public_key, parts.server_clock);
    if (!lease) co_return std::unexpected(lease.error());
    auto engine = co_await start_within_lease(parts, *lease);
    if (!engine) co_return std::unexpected(engine.error());
    // Released here, stopping the engine, when the lease ran out as the start ended.
    if (parts.now() >= lease->deadline) co_return std::unexpected(expired());
    co_return StartedTunnel{std::move(*lease), std::move(*engine)};
}

asio::awaitable<void> bring_up_task(SessionParts& parts) {
    try {
        auto result = co_await bring_up_steps(parts);
        post_completion(parts.completions, BringUpEnded{std::move(result)});
    } catch (...) {
        rethrow_cancellation("bring-up");
    }
}

// --- the bring-up race -----------------------------------------------------------------------------

using BringUpOutcome = std::variant<StartedTunnel, SessionEnd>;

// The lease and the engine's start as one task, raced against the commands and the bring-up limit.
// Whatever ends the race first decides; an abandoned bring-up is awaited to its end, since it borrows the
// session's parts, and its end releases what it built.
asio::awaitable<BringUpOutcome> race_bring_up(SessionParts& parts) {
    auto executor = co_await asio::this_coro::executor;
    auto task = core::AbortableTask<void>::spawn(executor, bring_up_task(parts));
    asio::steady_timer limit{executor, parts.supervision.limits.bring_up_limit};
    const auto first = co_await core::first_of(parts.commands.wait_readable(), parts.completions.wait_readable(),
                                               limit.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
        auto completion = parts.completions.try_receive();
        (void)co_await task.join();
        if (!completion || !std::holds_alternative<BringUpEnded>(*completion)) core::fatal("guarded bring-up");
        auto& ended = std::get<BringUpEnded>(*completion);
        if (!ended.result) co_return SessionEnd{std::unexpected(ended.result.error())};
        co_return std::move(*ended.result);
    }
    task.abort();
    (void)co_await task.join();
    if (first.index() == 2) co_return SessionEnd{std::unexpected(TunnelError::of(TunnelFailureKind::startup_timeout))};
    // A question about a tunnel that is not there yet is out of order; `stop` or the end of the
    // commands ends the session as asked.
    const auto command = parts.commands.try_receive();
    if (command && *command != Command::stop) co_return SessionEnd{std::unexpected(TunnelError::protocol())};
    co_return SessionEnd{};
}

// --- the session ---------------------------------------------------------------------------------

// The engine is stopped whatever ended the session; its failure counts only for a session that was
// ending well.
SessionEnd stop_and_end(SessionParts& parts, StartedTunnel& tunnel, SessionEnd ended) {
    auto stopped = parts.supervision.calls->stop_engine(tunnel.engine);
    if (ended && !stopped) return std::unexpected(stopped.error());
    return ended;
}

asio::awaitable<SessionEnd> run_tunnel(SessionParts& parts) {
    auto outcome = co_await race_bring_up(parts);
    if (auto* ended = std::get_if<SessionEnd>(&outcome)) co_return std::move(*ended);
    StartedTunnel& tunnel = std::get<StartedTunnel>(outcome);

    // Publish the verified tunnel; `failure` and `failure_detail` stay as they are.
    parts.status.ready = true;
    parts.status.tcp_verified = true;
    parts.status.udp_verified = true;
    parts.status.lease_expires_at = tunnel.lease.expires_at;
    if (auto written = co_await report_status(parts, tunnel.lease, false); !written) {
        co_return std::unexpected(written.error());
    }
    auto ended = co_await run_session_loop(parts, tunnel);
    co_return stop_and_end(parts, tunnel, std::move(ended));
}

}  // namespace

void post_completion(Completions& completions, Completion completion) {
    if (completions.try_send(std::move(completion)) != core::TrySend::sent) core::fatal("completion queue overflow");
}

void rethrow_cancellation(std::string_view task) {
    core::detail::escaped_exception(std::current_exception(), task);
    throw;
}

asio::awaitable<std::expected<void, TunnelError>> report_status(SessionParts& parts, const TunnelLease& lease,
                                                                bool checked) {
    parts.status.lease_valid_for_ms = lease_valid_for_ms(lease.deadline, parts.now());
    protocol::Event event = checked ? protocol::Event{protocol::CheckedEvent{parts.status}}
                                    : protocol::Event{protocol::StatusEvent{parts.status}};
    co_return co_await write_event(parts.writer, event, parts.supervision.limits.frame_limit);
}

SessionKeys make_session_keys() {
    SessionKeys keys;
    keys.private_key.resize(k_private_key_bytes);
    core::random_bytes(keys.private_key);
    // The key is used as drawn: X25519 clamps its own copy when it multiplies.
    const auto public_key = core::x25519_public_key(keys.private_key);
    if (!public_key) core::fatal("a 32-byte key has no public key");
    keys.public_key = core::base64_encode(*public_key);
    std::array<std::uint8_t, k_probe_password_bytes> password{};
    core::random_bytes(password);
    keys.probe_password = core::base64_encode_secret(password);
    core::secure_wipe(password.data(), password.size());
    return keys;
}

std::expected<std::uint16_t, TunnelError> reserve_probe_port() {
    const auto failed = std::unexpected(TunnelError::of(TunnelFailureKind::engine));
    // Closed again on every way out, so that the engine can bind the port.
    const core::UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!socket) return failed;
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failed;
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0) return failed;
    if (::listen(socket.get(), 128) != 0) return failed;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return failed;
    if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    return failed;
}

std::uint64_t lease_valid_for_ms(core::MonotonicClock::time_point deadline, core::MonotonicClock::time_point now) {
    if (deadline <= now) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return std::min(static_cast<std::uint64_t>(left), k_max_lease_valid_for_ms);
}

bool continues_lease(const core::TunnelLeaseResponse& current, const core::TunnelLeaseResponse& renewed) {
    const auto current_peer = core::base64_decode(current.server_public_key);
    const auto renewed_peer = core::base64_decode(renewed.server_public_key);
    return current.device_id == renewed.device_id && current.ipv4 == renewed.ipv4 && current.ipv6 == renewed.ipv6 &&
           current.server_endpoint == renewed.server_endpoint && current_peer && renewed_peer &&
           *current_peer == *renewed_peer && renewed.issued_at >= current.issued_at &&
           renewed.expires_at >= current.expires_at;
}

asio::awaitable<std::expected<void, TunnelError>> supervise(const Supervision& supervision,
                                                            std::string_view interface_name,
                                                            const protocol::SessionRequest& request,
                                                            protocol::TunnelStatus& status, CommandChannel& commands,
                                                            ControlSocket& writer) {
    // Declared in the reverse of their release: the keys go last, wiped.
    const SessionKeys keys = make_session_keys();
    const auto probe_port = reserve_probe_port();
    if (!probe_port) co_return std::unexpected(probe_port.error());
    const auto client = supervision.calls->make_lease_client();
    if (!client) co_return std::unexpected(client.error());
    core::ServerClock server_clock{supervision.clock};
    SessionParts parts{supervision, interface_name, request, keys,    *probe_port,
                       *client,     server_clock,   status,  commands, writer};
    co_return co_await run_tunnel(parts);
}

}  // namespace korvelant::helper
