#pragma once

// The start of one privileged tunnel session, in this order:
//
//   1. refuse to run as root                           5. request file (blocking pool)
//   2. check the launch and start limits               6. helper path beside the program
//   3. control listener on 127.0.0.1, port 0           7. pkexec (blocking pool) and, within the
//   4. session request; engine check or repair            launch limit, the helper's connection
//                                                          and the desktop half of the handshake
//   8. listener closed, request file removed, session task started, and within the start limit
//      the first verified tunnel state, or the helper's failure
//
// The caller may abandon the start at any wait (it aborts the task that runs it): everything the
// start holds is then released, which closes the listener, removes the request file, starts no
// pkexec that was not started yet and releases a session it already has, so the helper stops.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvelant/core/async.hpp"
#include "korvelant/core/secret.hpp"
#include "korvelant/core/time.hpp"
#include "korvelant/protocol/profile.hpp"
#include "korvelant/protocol/session_request.hpp"
#include "korvelant/protocol/tunnel_error.hpp"
#include "korvelant/runtime/engine/repair.hpp"
#include "korvelant/runtime/tunnel/helper_launch.hpp"
#include "korvelant/runtime/tunnel/tunnel_session.hpp"

namespace korvelant::runtime {

inline constexpr core::Duration k_max_launch_limit = std::chrono::seconds{300};
inline constexpr core::Duration k_max_start_limit = std::chrono::seconds{120};

// What the start works with besides its inputs. Production builds it from constants and the
// program's profile only (production_tunnel_client_setup); tests give their own directory, elevation
// program, pool and limits.
struct TunnelClientSetup {
    std::string elevation_program{k_elevation_program};
    // The one base a session request may name: the program profile's (the helper accepts no other).
    std::string api_base_url{protocol::builtin_api_base_url()};
    // The running executable's directory: the helper lies in it. An error when it is unknown.
    std::expected<std::filesystem::path, protocol::TunnelError> executable_directory;
    // The engine check and repair for that directory; null when the directory is unknown.
    std::shared_ptr<const EngineRepair> engine;
    // The blocking pool: the engine steps, the request file and the launch run there.
    boost::asio::any_io_executor pool;
    TunnelTimeLimits limits;
    std::shared_ptr<const core::MonotonicClock> clock = core::system_monotonic_clock();
};

// /usr/bin/pkexec, the profile's service base, the directory of /proc/self/exe with the profile's
// manifest and the public HTTPS client, the default limits, the system's monotonic clock.
std::shared_ptr<const TunnelClientSetup> production_tunnel_client_setup(boost::asio::any_io_executor pool,
                                                                       const protocol::ProgramProfile& profile);

// Both limits above zero; the launch limit at most 300 s, the start limit at most 120 s; else
// {protocol}.
std::expected<void, protocol::TunnelError> check_start_limits(core::Duration launch_limit, core::Duration start_limit);

// The desktop half of the handshake on an accepted connection, within `limit` from its start;
// every failure is {protocol}.
boost::asio::awaitable<std::expected<void, protocol::TunnelError>> authenticate_desktop(
    boost::asio::ip::tcp::socket& connection, std::string_view control_nonce, core::Duration limit);

// Opens one privileged session and answers it once its tunnel is verified. Errors made here carry a
// kind and a stage only; a failure the helper reported is passed on whole. `progress` goes to the
// engine repair unchanged and is called on the caller's executor.
boost::asio::awaitable<std::expected<std::unique_ptr<TunnelSession>, protocol::TunnelError>> start_tunnel_session(
    std::shared_ptr<const TunnelClientSetup> setup, core::SecretString device_token, std::string api_base_url,
    core::Duration launch_limit, core::Duration start_limit, RepairProgress progress);

}  // namespace korvelant::runtime
