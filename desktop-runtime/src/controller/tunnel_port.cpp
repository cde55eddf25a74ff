/*
 * Fallback tunnel pieces: a client whose every session start completes at once with an unavailable
 * error, a stop helper that treats a null handle as nothing to stop, and a check of whether a
 * status is usable.
 */
#include "korvelant/runtime/controller/tunnel_port.hpp"

namespace korvelant::runtime {

namespace {

namespace asio = boost::asio;

class UnavailableTunnelClient final : public TunnelClient {
public:
    asio::awaitable<std::expected<std::unique_ptr<TunnelSessionHandle>, protocol::TunnelError>> start_tunnel_session(
        TunnelSettings, core::SecretString, RepairProgress) override {
        co_return std::unexpected(protocol::TunnelError::of(protocol::TunnelFailureKind::unavailable));
    }
};

}  // namespace

asio::awaitable<std::optional<protocol::TunnelError>> stop_tunnel_session(std::unique_ptr<TunnelSessionHandle> session) {
    if (!session) co_return std::nullopt;
    co_return co_await session->stop();
}

bool tunnel_is_usable(const protocol::TunnelStatus& status) noexcept {
    // Ready alone is not enough: the status must also carry a lease expiry.
    return status.ready && status.lease_expires_at.has_value();
}

std::shared_ptr<TunnelClient> make_unavailable_tunnel_client() { return std::make_shared<UnavailableTunnelClient>(); }

}  // namespace korvelant::runtime
