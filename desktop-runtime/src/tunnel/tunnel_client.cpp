/*
 * Adapts the runtime's session start to the TunnelClient interface. make_production_tunnel_client
 * builds the production setup and passes it to make_tunnel_client, whose StartingTunnelClient
 * keeps that shared setup. On each start it forwards the settings' base URL and limits to
 * runtime::start_tunnel_session, then returns the started session as a TunnelSessionHandle or
 * passes its error through unchanged.
 */
#include "korvelant/runtime/tunnel/tunnel_client.hpp"

#include <utility>

namespace korvelant::runtime {

namespace {

namespace asio = boost::asio;

class StartingTunnelClient final : public TunnelClient {
public:
    explicit StartingTunnelClient(std::shared_ptr<const TunnelClientSetup> setup) : setup_(std::move(setup)) {}

    asio::awaitable<std::expected<std::unique_ptr<TunnelSessionHandle>, protocol::TunnelError>> start_tunnel_session(
        TunnelSettings settings, core::SecretString device_token, RepairProgress progress) override {
        auto started = co_await runtime::start_tunnel_session(setup_, std::move(device_token), std::move(settings.api_base_url),
                                                              settings.launch_limit, settings.start_limit, std::move(progress));
        if (!started) co_return std::unexpected(std::move(started.error()));
        // This conversion compiles only because TunnelSession derives from TunnelSessionHandle.
        co_return std::unique_ptr<TunnelSessionHandle>{std::move(*started)};
    }

private:
    std::shared_ptr<const TunnelClientSetup> setup_;
};

}  // namespace

std::shared_ptr<TunnelClient> make_tunnel_client(std::shared_ptr<const TunnelClientSetup> setup) {
    return std::make_shared<StartingTunnelClient>(std::move(setup));
}

std::shared_ptr<TunnelClient> make_production_tunnel_client(asio::any_io_executor pool,
                                                            const protocol::ProgramProfile& profile) {
    return make_tunnel_client(production_tunnel_client_setup(std::move(pool), profile));
}

}  // namespace korvelant::runtime
