#pragma once

// The desktop program's one client of the service's web API. Every call checks the answer in a
// fixed order (origin, server Date, status, body) and returns its record or an `ApiError`; nothing
// here retries, logs or changes controller state. The member calls block the calling thread (at
// most the total time limit); api_session_async.hpp has the same calls as coroutines for the
// asynchronous runtime. Several calls may run at once.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvelant/core/https_client.hpp"
#include "korvelant/core/secret.hpp"
#include "korvelant/core/server_clock.hpp"
#include "korvelant/core/time.hpp"
#include "korvelant/core/uuid.hpp"
#include "korvelant/protocol/profile.hpp"
#include "korvelant/runtime/session/api_error.hpp"
#include "korvelant/runtime/session/records.hpp"

namespace korvelant::runtime {

// Test seams; the production factory uses the defaults.
struct ApiSessionOptions {
    std::chrono::milliseconds connect_limit{std::chrono::seconds{8}};
    std::chrono::milliseconds total_limit{std::chrono::seconds{15}};
    std::string extra_trust_anchor_pem;  // one more trusted root, for a test service
    std::function<std::optional<std::string>(std::string_view host)> address_override;
    std::shared_ptr<const core::MonotonicClock> clock = core::system_monotonic_clock();
};

class ApiSession {
public:
    // Both bases lose every trailing "/". A client that cannot be built is a broken invariant.
    ApiSession(std::string_view api_base_url, std::string_view portal_base_url, ApiSessionOptions options);

    // The program's session: the built-in roots and the profile's extra anchor (none in the shipped
    // program), the standard limits, the system's clock.
    static std::shared_ptr<ApiSession> create(std::string_view api_base_url, std::string_view portal_base_url,
                                              const protocol::ProgramProfile& profile);

    const std::string& api_base_url() const noexcept { return api_base_url_; }
    const std::string& portal_base_url() const noexcept { return portal_base_url_; }
    // Created empty with the session; the controller reads the server time from it.
    const std::shared_ptr<core::ServerClock>& server_clock() const noexcept { return server_clock_; }

    // POST /v1/pairing/start
    std::expected<PairingStartResponse, ApiError> request_pairing_start(const PairingStartRequest& request) const;
    // POST /v1/pairing/poll
    std::expected<PairingPollResponse, ApiError> request_pairing_poll(const core::Uuid& pairing_id,
                                                                      const core::SecretString& poll_token) const;
    // POST /v1/leases/refresh, with "Authorization: Bearer {device_token}" (the token verbatim)
    std::expected<LeaseRefreshResponse, ApiError> request_lease_refresh(const core::SecretString& device_token,
                                                                        std::string_view app_version) const;
    // GET /v1/client/policy
    std::expected<ClientPolicy, ApiError> request_client_policy() const;

    struct Call;

private:
    friend struct ApiSessionAccess;

    std::string api_base_url_;
    std::string portal_base_url_;
    core::https::Client client_;
    std::shared_ptr<core::ServerClock> server_clock_;
    std::shared_ptr<const core::MonotonicClock> clock_;
};

}  // namespace korvelant::runtime
