#pragma once

// The service API calls as coroutines on the caller's executor. The session must outlive the call.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "korvelant/runtime/session/api_session.hpp"

namespace korvelant::runtime {

boost::asio::awaitable<std::expected<PairingStartResponse, ApiError>> async_request_pairing_start(
    const ApiSession& session, PairingStartRequest request);

boost::asio::awaitable<std::expected<PairingPollResponse, ApiError>> async_request_pairing_poll(
    const ApiSession& session, core::Uuid pairing_id, core::SecretString poll_token);

boost::asio::awaitable<std::expected<LeaseRefreshResponse, ApiError>> async_request_lease_refresh(
    const ApiSession& session, core::SecretString device_token, std::string app_version);

boost::asio::awaitable<std::expected<ClientPolicy, ApiError>> async_request_client_policy(const ApiSession& session);

}  // namespace korvelant::runtime
