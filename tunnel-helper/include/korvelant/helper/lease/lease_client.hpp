#pragma once

// The tunnel lease request. The session posts its WireGuard public key to the service with the
// device token, checks the answer against the service's own clock and keeps the lease with two
// instants that drive the session: when the lease ends and when to ask for the next one. It is the
// only place that feeds the session's server clock: every answer with status 200 does, with its
// first `Date`, before its body is read, and that update stays whatever happens afterwards.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvelant/core/https_client.hpp"
#include "korvelant/core/server_clock.hpp"
#include "korvelant/core/tunnel/tunnel_lease.hpp"
#include "korvelant/protocol/profile.hpp"
#include "korvelant/protocol/session_request.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::helper {

inline constexpr std::string_view k_tunnel_lease_path = "/v1/tunnel/lease";
// The largest answer body read: a longer one is refused, a declared longer one without reading it.
inline constexpr std::size_t k_max_lease_answer_bytes = 16384;
// The renewal begins this long before the lease ends, but never sooner than the first bound nor
// later than the second after the answer was read.
inline constexpr std::chrono::seconds k_renewal_margin{60};
inline constexpr std::chrono::seconds k_min_renewal_delay{1};
inline constexpr std::chrono::seconds k_max_renewal_delay{300};

struct LeaseClientLimits {
    std::chrono::milliseconds connect_limit{std::chrono::seconds{5}};  // through the TLS handshake
    std::chrono::milliseconds total_limit{std::chrono::seconds{10}};   // the whole request
};

// The session's HTTP client for its lease requests, built once and used for every renewal: no
// User-Agent, "Accept: */*", the answer body capped, redirects never followed, TLS trusting the
// built-in roots plus the profile's extra anchor. `api_base_url` is the one base a request may name.
struct LeaseClient {
    core::https::Client http;
    std::string api_base_url;
};

// {network} when the client cannot be built.
std::expected<LeaseClient, protocol::TunnelError> make_lease_client(const protocol::ProgramProfile& profile,
                                                                    LeaseClientLimits limits = {});

// A lease the helper accepted: the answer's eight fields, then the instants, on the session clock's
// monotonic clock (`ServerClock::monotonic_now()`), at which it ends and at which its renewal should
// begin. Compare them with that clock only.
struct TunnelLease : core::TunnelLeaseResponse {
    core::MonotonicClock::time_point deadline;
    core::MonotonicClock::time_point renew_at;
};

// One lease request for the session. Everything is lent for the call. Fails with a kind and nothing
// else: {protocol} for a request that no longer validates against the client's base, a final URL
// other than the request's, an answer body over the cap or one that is not a lease; {entitlement}
// for 401, 403 or 410, no current server time, or a lease that fails its checks, names an endpoint
// that is not public or ends more than 600 s after the server's time; {network} for any other status,
// a missing or unusable `Date` and every transport failure; {expired} for a lease whose end has
// already passed on the clock.
boost::asio::awaitable<std::expected<TunnelLease, protocol::TunnelError>> request_tunnel_lease(
    const LeaseClient& client, const protocol::SessionRequest& request, std::string_view public_key,
    core::ServerClock& clock);

// The monotonic instant at which `expires_at` is reached by the clock's stored estimate; nothing when
// it lies before the estimate or out of range.
std::optional<core::MonotonicClock::time_point> lease_deadline(const core::ServerTimeEstimate& stored,
                                                               const core::UtcTime& expires_at);

// `answered` plus the time from it to `deadline` less the renewal margin (each difference at least
// zero), kept between the two renewal bounds.
core::MonotonicClock::time_point renewal_instant(core::MonotonicClock::time_point answered,
                                                 core::MonotonicClock::time_point deadline);

}  // namespace korvelant::helper
