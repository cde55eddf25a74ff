#pragma once

// The controller's view of the privileged tunnel session. The tunnel client's concrete session
// implements `TunnelSessionHandle`; releasing a handle releases the session, which then stops the
// helper by itself.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

#include "korvelant/core/secret.hpp"
#include "korvelant/protocol/tunnel_error.hpp"
#include "korvelant/protocol/tunnel_status.hpp"
#include "korvelant/runtime/engine/repair_progress.hpp"
#include "korvelant/runtime/runtime_config.hpp"

namespace korvelant::runtime {

class TunnelSessionHandle {
public:
    virtual ~TunnelSessionHandle() = default;

    // The session's current status as its events left it; never waits for the helper, never fails.
    virtual protocol::TunnelStatus tunnel_status_snapshot() const = 0;
    // Asks the helper to verify the tunnel and waits for its answer (at most the session's own limit).
    virtual boost::asio::awaitable<std::expected<protocol::TunnelStatus, protocol::TunnelError>> check_tunnel_session() = 0;
    // Tells the helper to stop and waits for the session to end (at most the session's own limit);
    // the outcome is the session's.
    virtual boost::asio::awaitable<std::optional<protocol::TunnelError>> stop() = 0;
};

// Stops the session and releases it; the caller has already taken it out of the controller's slot.
boost::asio::awaitable<std::optional<protocol::TunnelError>> stop_tunnel_session(
    std::unique_ptr<TunnelSessionHandle> session);

// A status that says the tunnel is up: ready and with a lease expiry.
bool tunnel_is_usable(const protocol::TunnelStatus& status) noexcept;

class TunnelClient {
public:
    virtual ~TunnelClient() = default;

    // Starts a privileged session and answers it once its tunnel is verified, or the failure. The
    // caller may abandon the start at any wait.
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<TunnelSessionHandle>, protocol::TunnelError>>
    start_tunnel_session(TunnelSettings settings, core::SecretString device_token, RepairProgress progress) = 0;
};

// A client that can start nothing: every start fails with kind `unavailable`. What the program has
// until the desktop side of the privileged session is built.
std::shared_ptr<TunnelClient> make_unavailable_tunnel_client();

}  // namespace korvelant::runtime
