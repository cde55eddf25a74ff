#pragma once

// The tunnel work a session's supervisor asks for: the lease requests, each step of the engine's
// start, the probes, the engine's exit status and its stop. They come through this one interface so
// that the supervisor's own decisions (races, limits, the order of release, what each failure
// becomes) can be driven step by step; the program uses the real operations, `make_tunnel_calls`.
//
// Every call runs on the runtime's thread except `stage_engine`, which blocks and runs on the
// blocking pool, possibly after the session has stopped waiting for it: the supervisor holds the
// calls by shared handle for that reason.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvelant/core/secret.hpp"
#include "korvelant/core/server_clock.hpp"
#include "korvelant/core/time.hpp"
#include "korvelant/helper/engine/engine_config.hpp"
#include "korvelant/helper/engine/process.hpp"
#include "korvelant/helper/engine/staging.hpp"
#include "korvelant/helper/lease/lease_client.hpp"
#include "korvelant/protocol/profile.hpp"
#include "korvelant/protocol/session_request.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::helper {

// What the engine's configuration is made of, besides the lease and the server time.
struct EngineConfigInputs {
    PrivateKeyBytes private_key;
    std::string_view interface_name;
    std::uint16_t probe_port = 0;
    std::string_view probe_password;
};

class TunnelCalls {
public:
    virtual ~TunnelCalls() = default;

    // --- the lease ---
    // {network} when the client cannot be built.
    virtual std::expected<LeaseClient, TunnelError> make_lease_client() = 0;
    virtual boost::asio::awaitable<std::expected<TunnelLease, TunnelError>> request_tunnel_lease(
        const LeaseClient& client, const protocol::SessionRequest& request, std::string_view public_key,
        core::ServerClock& clock) = 0;

    // --- the engine's start, in its order ---
    // The configuration built from the lease at `server_now`, adjusted to the host's routes and
    // serialized: the failure of the build as it came, {engine, engine_stage} when it cannot be
    // serialized.
    virtual std::expected<core::SecretString, TunnelError> engine_configuration(const TunnelLease& lease,
                                                                              const core::UtcTime& server_now,
                                                                              const EngineConfigInputs& inputs) = 0;
    // Blocking, on the blocking pool; the configuration is the call's own and wiped on every path.
    virtual std::expected<StagedEngine, TunnelError> stage_engine(core::SecretString config) = 0;
    // Starts the check run of the staged files and records it in `engine`; the error number when it
    // cannot start.
    virtual std::expected<void, int> spawn_check(EngineProcess& engine) = 0;
    virtual std::expected<void, TunnelError> spawn_engine_stderr_reader(EngineProcess& engine,
                                                                        protocol::TunnelStage stage) = 0;
    // Lets go of the finished check child and its pipe ends.
    virtual void clear_child(EngineProcess& engine) = 0;
    virtual std::expected<void, TunnelError> ensure_interface_absent(std::string_view interface_name) = 0;
    // Starts the run of the staged files and records it in `engine`; {engine, no stage} when it
    // cannot start.
    virtual std::expected<void, TunnelError> spawn_run(EngineProcess& engine) = 0;

    // --- the running engine ---
    virtual std::expected<void, TunnelError> engine_exit_status(EngineProcess& engine) = 0;
    virtual std::optional<protocol::EngineDiagnostic> snapshot_engine_diagnostic(const EngineProcess& engine) = 0;
    virtual std::expected<void, TunnelError> stop_engine(EngineProcess& engine) = 0;
    virtual boost::asio::awaitable<std::expected<void, TunnelError>> run_tunnel_probes(core::SecretString password,
                                                                                      std::uint16_t port) = 0;
};

// The real operations, trusting what `profile` names.
std::shared_ptr<TunnelCalls> make_tunnel_calls(const protocol::ProgramProfile& profile);

}  // namespace korvelant::helper
