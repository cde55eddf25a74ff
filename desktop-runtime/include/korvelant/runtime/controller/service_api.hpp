#pragma once

// The controller's view of the service: the four calls as coroutines, the server clock their answers
// feed, and the portal's base. Production forwards to the one `ApiSession`; tests answer from a
// script, so that a race is decided by holding an answer, never by waiting.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "korvelant/core/secret.hpp"
#include "korvelant/core/server_clock.hpp"
#include "korvelant/core/uuid.hpp"
#include "korvelant/runtime/session/api_error.hpp"
#include "korvelant/runtime/session/api_session.hpp"
#include "korvelant/runtime/session/records.hpp"

namespace korvelant::runtime {

class ServiceApi {
public:
    virtual ~ServiceApi() = default;

    virtual boost::asio::awaitable<std::expected<PairingStartResponse, ApiError>> pairing_start(
        PairingStartRequest request) = 0;
    virtual boost::asio::awaitable<std::expected<PairingPollResponse, ApiError>> pairing_poll(
        core::Uuid pairing_id, core::SecretString poll_token) = 0;
    virtual boost::asio::awaitable<std::expected<LeaseRefreshResponse, ApiError>> lease_refresh(
        core::SecretString device_token, std::string app_version) = 0;
    virtual boost::asio::awaitable<std::expected<ClientPolicy, ApiError>> client_policy() = 0;

    // The service's time as its answers told it; shared with whoever reads it.
    virtual const std::shared_ptr<core::ServerClock>& server_clock() const = 0;
    // Without any trailing '/'.
    virtual const std::string& portal_base_url() const = 0;
};

// The calls of `session`, made on the caller's executor.
std::shared_ptr<ServiceApi> make_service_api(std::shared_ptr<const ApiSession> session);

}  // namespace korvelant::runtime
