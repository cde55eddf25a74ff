/*
 * Adapts an ApiSession to the ServiceApi interface, so the controller can request pairing, lease
 * refreshes and client policy without knowing the session type. Each request method forwards its
 * arguments, moved, to the matching async request function and hands back that awaitable as it is.
 * The adapter owns the session through a shared pointer, so the session lives at least as long as
 * the adapter.
 */
#include "korvelant/runtime/controller/service_api.hpp"

#include "korvelant/runtime/session/api_session_async.hpp"

namespace korvelant::runtime {

namespace {

namespace asio = boost::asio;

class ApiSessionService final : public ServiceApi {
public:
    explicit ApiSessionService(std::shared_ptr<const ApiSession> session) : session_(std::move(session)) {}

    asio::awaitable<std::expected<PairingStartResponse, ApiError>> pairing_start(PairingStartRequest request) override {
        // The awaitable is returned without being awaited here, so the request runs only when the
        // caller awaits it.
        return async_request_pairing_start(*session_, std::move(request));
    }
    asio::awaitable<std::expected<PairingPollResponse, ApiError>> pairing_poll(core::Uuid pairing_id,
                                                                               core::SecretString poll_token) override {
        return async_request_pairing_poll(*session_, pairing_id, std::move(poll_token));
    }
    asio::awaitable<std::expected<LeaseRefreshResponse, ApiError>> lease_refresh(core::SecretString device_token,
                                                                                 std::string app_version) override {
        return async_request_lease_refresh(*session_, std::move(device_token), std::move(app_version));
    }
    asio::awaitable<std::expected<ClientPolicy, ApiError>> client_policy() override {
        return async_request_client_policy(*session_);
    }
    // These return references into the session, so they stay valid only while some owner keeps
    // that session alive.
    const std::shared_ptr<core::ServerClock>& server_clock() const override { return session_->server_clock(); }
    const std::string& portal_base_url() const override { return session_->portal_base_url(); }

private:
    std::shared_ptr<const ApiSession> session_;
};

}  // namespace

std::shared_ptr<ServiceApi> make_service_api(std::shared_ptr<const ApiSession> session) {
    return std::make_shared<ApiSessionService>(std::move(session));
}

}  // namespace korvelant::runtime
