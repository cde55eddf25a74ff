#include "korvelant/runtime/tunnel/session_start.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/system/system_error.hpp>

#include "korvelant/core/async.hpp"
#include "korvelant/core/unique_fd.hpp"
#include "korvelant/protocol/authentication.hpp"
#include "korvelant/protocol/session_request.hpp"
#include "korvelant/runtime/engine/https_transport.hpp"
#include "korvelant/runtime/engine/repair_engine.hpp"
#include "korvelant/runtime/tunnel/request_file.hpp"

namespace korvelant::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

namespace {

using LaunchTask = core::BlockingTask<std::expected<void, TunnelError>>;
// Success always holds the authenticated connection.
using Accepted = std::expected<std::optional<tcp::socket>, TunnelError>;
using Started = std::expected<std::unique_ptr<TunnelSession>, TunnelError>;

TunnelError unavailable() { return TunnelError::of(TunnelFailureKind::unavailable); }

// Raises the flag when the start ends, whichever way: a launch task that has not started pkexec by
// then starts nothing.
class RaiseOnExit {
public:
    explicit RaiseOnExit(core::CancelFlag flag) : flag_(std::move(flag)) {}
    RaiseOnExit(const RaiseOnExit&) = delete;
    RaiseOnExit& operator=(const RaiseOnExit&) = delete;
    ~RaiseOnExit() { flag_.cancel(); }

private:
    core::CancelFlag flag_;
};

// A close-on-exec, non-blocking TCP listener on 127.0.0.1 with a port the system picks; close-on-exec
// from the first moment, so no child started meanwhile inherits it.
std::expected<tcp::acceptor, TunnelError> bind_control_listener(const asio::any_io_executor& executor) {
    core::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!fd) return std::unexpected(unavailable());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0)
        return std::unexpected(unavailable());
    tcp::acceptor listener{executor};
    boost::system::error_code error;
    listener.assign(tcp::v4(), fd.get(), error);
    if (error) return std::unexpected(unavailable());
    fd.release();
    return listener;
}

bool is_loopback_peer(const sockaddr_storage& peer) noexcept {
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    }
    return false;
}

// Takes one waiting connection. Nothing when none was waiting after all, or when its peer is not on
// this machine (that connection is closed at once).
Accepted accept_loopback(tcp::acceptor& listener) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    core::UniqueFd fd{::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC)};
    if (!fd) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<tcp::socket>{};
        return std::unexpected(TunnelError::protocol());
    }
    if (!is_loopback_peer(peer)) return std::optional<tcp::socket>{};
    tcp::socket connection{listener.get_executor()};
    boost::system::error_code error;
    connection.assign(peer.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd.get(), error);
    if (error) return std::unexpected(TunnelError::protocol());
    fd.release();
    return std::optional<tcp::socket>{std::move(connection)};
}

// Resumes once a connection waits on the listener; takes nothing. False when the listener failed;
// a cancelled wait unwinds as every cancelled wait does.
asio::awaitable<bool> connection_waiting(tcp::acceptor& listener) {
    auto [error] = co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) throw boost::system::system_error{error};
    co_return !error;
}

// The launch task's failure as the start reports it.
TunnelError launch_error(const LaunchTask::Result& outcome) {
    if (!outcome) return unavailable();
    return outcome->error();
}

bool launch_failed(const LaunchTask::Result& outcome) { return !outcome || !*outcome; }

// Resumes only when the launch has failed; a launch that succeeds leaves this waiting.
asio::awaitable<void> launch_failure(const LaunchTask& launch) {
    co_await launch.wait();
    if (launch_failed(launch.result())) co_return;
    const core::CancelFlag never;
    co_await never.wait();
}

// Accepts connections until one completes the handshake. Only waits that take nothing race the
// launch task, whose result stays in its handle: a connection accepted as the launch finishes is
// never dropped, and a handshake under way is given up only for a launch that failed.
asio::awaitable<Accepted> accept_helper(tcp::acceptor& listener, const LaunchTask& launch, std::string_view control_nonce,
                                        core::Duration handshake_limit) {
    bool launched = false;
    for (;;) {
        if (launched) {
            if (!co_await connection_waiting(listener)) co_return std::unexpected(TunnelError::protocol());
        } else {
            auto woke = co_await core::first_of(launch.wait(), connection_waiting(listener));
            if (woke.index() == 0) {
                if (launch_failed(launch.result())) co_return std::unexpected(launch_error(launch.result()));
                launched = true;
                continue;
            }
            if (!std::get<1>(woke)) co_return std::unexpected(TunnelError::protocol());
        }
        auto accepted = accept_loopback(listener);
        if (!accepted) co_return std::unexpected(accepted.error());
        if (!*accepted) continue;
        tcp::socket connection = std::move(**accepted);
        if (!launched) {
            auto raced = co_await core::first_of(authenticate_desktop(connection, control_nonce, handshake_limit), launch_failure(launch));
            if (raced.index() == 1) co_return std::unexpected(launch_error(launch.result()));
            if (std::get<0>(raced)) co_return std::optional<tcp::socket>{std::move(connection)};
            continue;
        }
        if (co_await authenticate_desktop(connection, control_nonce, handshake_limit))
            co_return std::optional<tcp::socket>{std::move(connection)};
    }
}

enum class Verdict : std::uint8_t { verified, failed, gone };

// Waits for the first decisive state: a failure, or a verified tunnel. A state that is neither
// (the helper's first status) only means waiting on.
asio::awaitable<Verdict> wait_for_verified_tunnel(TunnelStateReader state, std::shared_ptr<const core::MonotonicClock> clock) {
    bool open = true;
    for (;;) {
        const protocol::TunnelStatus status = clone_tunnel_state(state.current(), clock->now());
        if (protocol::status_failure(status)) co_return Verdict::failed;
        if (is_verified_tunnel(status)) co_return Verdict::verified;
        if (!open) co_return Verdict::gone;
        open = co_await state.changed();
    }
}

// Up to the helper's connection: request file, helper path, launch, accept loop. Releasing what it
// holds removes the request file.
asio::awaitable<std::expected<tcp::socket, TunnelError>> connect_helper(const TunnelClientSetup& setup, tcp::acceptor& listener,
                                                                       std::shared_ptr<const protocol::SessionRequest> request,
                                                                       core::Duration launch_limit) {
    auto write = [request, base = setup.api_base_url] { return write_request_file_task(request, base); };
    auto written = co_await core::run_blocking_abandonable(setup.pool, std::move(write));
    if (!written) co_return std::unexpected(unavailable());
    if (!*written) co_return std::unexpected(written->error().with_stage_if_none(TunnelStage::request_create));
    RequestFileGuard request_file = std::move(**written);

    if (!setup.executable_directory) co_return std::unexpected(setup.executable_directory.error());
    const fs::path helper = *setup.executable_directory / k_helper_file_name;

    core::CancelFlag abandoned;
    const RaiseOnExit raise_on_exit{abandoned};
    auto launch_work = [program = setup.elevation_program, helper, path = request_file.path(), abandoned] {
        return launch_helper_task(program, helper, path, abandoned);
    };
    const LaunchTask launch = LaunchTask::start(setup.pool, std::move(launch_work));
    // The launch limit counts from the launch.
    auto accepted = co_await core::with_deadline(
        accept_helper(listener, launch, request->control_nonce.view(), setup.limits.handshake_limit), launch_limit);
    if (!accepted) co_return std::unexpected(TunnelError::of(TunnelFailureKind::permission, TunnelStage::approval_timeout));
    if (!*accepted) co_return std::unexpected(accepted->error());

    // The helper has read the file before it connected.
    listener.close();
    request_file.remove_now();
    co_return std::move(***accepted);
}

}  // namespace

std::expected<void, TunnelError> check_start_limits(core::Duration launch_limit, core::Duration start_limit) {
    const bool launch_ok = launch_limit > core::Duration::zero() && launch_limit <= k_max_launch_limit;
    const bool start_ok = start_limit > core::Duration::zero() && start_limit <= k_max_start_limit;
    if (!launch_ok || !start_ok) return std::unexpected(TunnelError::protocol());
    return {};
}

asio::awaitable<std::expected<void, TunnelError>> authenticate_desktop(tcp::socket& connection, std::string_view control_nonce,
                                                                      core::Duration limit) {
    co_return co_await protocol::gui_handshake(connection, control_nonce, limit);
}

asio::awaitable<Started> start_tunnel_session(std::shared_ptr<const TunnelClientSetup> setup, core::SecretString device_token,
                                              std::string api_base_url, core::Duration launch_limit,
                                              core::Duration start_limit, RepairProgress progress) {
    // The desktop program never runs the session as root.
    if (::geteuid() == 0) co_return std::unexpected(TunnelError::of(TunnelFailureKind::permission, TunnelStage::gui_privilege));
    if (auto limits = check_start_limits(launch_limit, start_limit); !limits) co_return std::unexpected(limits.error());

    auto listener = bind_control_listener(co_await asio::this_coro::executor);
    if (!listener) co_return std::unexpected(listener.error());
    boost::system::error_code error;
    const tcp::endpoint local = listener->local_endpoint(error);
    if (error) co_return std::unexpected(unavailable());

    auto request =
        protocol::new_session_request(local.port(), std::move(device_token), std::move(api_base_url), setup->api_base_url);
    if (!request) co_return std::unexpected(request.error());
    // Shared with the request-file task; the last of the two to let go wipes its secrets.
    auto shared_request = std::make_shared<const protocol::SessionRequest>(std::move(*request));

    auto repaired = co_await repair_engine(setup->engine, setup->pool, std::move(progress));
    if (!repaired) co_return std::unexpected(repaired.error());

    auto connected = co_await connect_helper(*setup, *listener, shared_request, launch_limit);
    shared_request.reset();
    if (!connected) co_return std::unexpected(connected.error());

    auto session = spawn_tunnel_session(std::move(*connected), setup->limits, setup->clock);
    // The start limit counts from the session task's start.
    auto verdict = co_await core::with_deadline(wait_for_verified_tunnel(session->state(), setup->clock), start_limit);
    if (verdict && *verdict == Verdict::verified) co_return std::move(session);

    TunnelError failure = TunnelError::of(verdict ? TunnelFailureKind::unavailable : TunnelFailureKind::startup_timeout);
    if (auto reported = protocol::status_failure(session->tunnel_status_snapshot())) failure = std::move(*reported);
    co_await session->stop_tunnel_session();
    co_return std::unexpected(std::move(failure));
}

std::shared_ptr<const TunnelClientSetup> production_tunnel_client_setup(asio::any_io_executor pool,
                                                                       const protocol::ProgramProfile& profile) {
    auto setup = std::make_shared<TunnelClientSetup>();
    setup->api_base_url = profile.api_base_url;
    setup->executable_directory = executable_directory();
    if (setup->executable_directory)
        setup->engine = std::make_shared<const EngineRepair>(program_engine_spec(profile), *setup->executable_directory,
                                                             make_https_get());
    setup->pool = std::move(pool);
    return setup;
}

}  // namespace korvelant::runtime
