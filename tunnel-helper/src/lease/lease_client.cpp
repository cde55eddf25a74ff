/*
 * Obtains a tunnel lease from the API and turns its expiry into monotonic-clock instants.
 * request_tunnel_lease checks the request and posts the public key with the device token as
 * bearer. judge_head then rules on the answer's head before any body is read, and it also feeds
 * the server's Date to the ServerClock. The body is then parsed, and accept_lease checks the lease
 * against the clock's server time. Finally lease_deadline derives the deadline and renewal_instant
 * the renewal moment.
 */
#include "korvelant/helper/lease/lease_client.hpp"

#include <algorithm>
#include <utility>

#include "korvelant/core/https_async.hpp"
#include "korvelant/core/json.hpp"
#include "korvelant/helper/lease/lease_response.hpp"

namespace korvelant::helper {

namespace asio = boost::asio;
namespace https = core::https;
using protocol::TunnelError;
using protocol::TunnelFailureKind;
using TimePoint = core::MonotonicClock::time_point;

namespace {

std::unexpected<TunnelError> failure(TunnelFailureKind kind) { return std::unexpected(TunnelError::of(kind)); }

core::SecretString bearer(const core::SecretString& token) {
    core::SecretString value{std::string_view{"Bearer "}};
    value.append(token.view());
    return value;
}

// {"public_key":"<key>"}, compact.
core::SecretString lease_request_body(std::string_view public_key) {
    core::json::Writer out;
    out.begin_object().key("public_key").string(public_key).end_object();
    return out.take();
}

// What the answer's head alone decides, in order: where it came from, its status, and its Date,
// which feeds the clock. Nothing when the body is to be read.
std::optional<TunnelFailureKind> judge_head(const https::Response& head, std::string_view url, TimePoint start,
                                            core::ServerClock& clock) {
    // An answer whose final URL differs from the one requested is a protocol failure, whatever its
    // status.
    if (https::normalised_url(head.url) != url) return TunnelFailureKind::protocol;
    if (head.status == 401 || head.status == 403 || head.status == 410) return TunnelFailureKind::entitlement;
    if (head.status != 200) return TunnelFailureKind::network;
    const auto date = head.header("Date");
    // The Date is observed against the send time; a missing or refused Date fails the request as a
    // network failure.
    if (!date || !clock.observe_server_date(*date, start)) return TunnelFailureKind::network;
    return std::nullopt;
}

// The lease as the server's time sees it, once the answer has been read (at `answered`).
std::expected<TunnelLease, TunnelError> accept_lease(core::TunnelLeaseResponse lease, std::string_view public_key,
                                                     const core::ServerClock& clock, TimePoint answered) {
    const auto now = clock.server_now();
    // Without a server time estimate the lease cannot be judged, so it counts as an entitlement
    // failure.
    if (!now) return failure(TunnelFailureKind::entitlement);
    if (!core::validate_tunnel_lease(lease, *now, public_key)) return failure(TunnelFailureKind::entitlement);
    if (!core::is_public_ip(lease.server_endpoint.address)) return failure(TunnelFailureKind::entitlement);
    const auto latest_end = now->plus_seconds(core::k_max_lease_lifetime_seconds);
    // An expiry further out than the maximum lifetime from now is refused, and so is a bound that
    // cannot be computed.
    if (!latest_end || lease.expires_at > *latest_end) return failure(TunnelFailureKind::entitlement);

    // The stored pair itself, not the projection above: the deadline must not move with the time
    // that passed while the lease was checked.
    const auto stored = clock.stored();
    if (!stored) return failure(TunnelFailureKind::expired);
    const auto deadline = lease_deadline(*stored, lease.expires_at);
    // A deadline already reached by the time checking ends counts as expired, not as a bad lease.
    if (!deadline || *deadline <= clock.monotonic_now()) return failure(TunnelFailureKind::expired);
    return TunnelLease{std::move(lease), *deadline, renewal_instant(answered, *deadline)};
}

}  // namespace

std::expected<LeaseClient, TunnelError> make_lease_client(const protocol::ProgramProfile& profile, LeaseClientLimits limits) {
    https::Settings settings;
    settings.connect_limit = limits.connect_limit;
    settings.total_limit = limits.total_limit;
    // Requests carry no User-Agent, and the body limit ties into the body_too_large case handled
    // in request_tunnel_lease.
    settings.user_agent = std::nullopt;
    settings.accept = "*/*";
    settings.body_limit = k_max_lease_answer_bytes;
    settings.extra_trust_anchor_pem = profile.extra_trust_anchor_pem;
    auto client = https::Client::create(std::move(settings));
    // A client that cannot be built is reported as a network failure.
    if (!client) return failure(TunnelFailureKind::network);
    return LeaseClient{std::move(*client), profile.api_base_url};
}

std::optional<TimePoint> lease_deadline(const core::ServerTimeEstimate& stored, const core::UtcTime& expires_at) {
    if (expires_at < stored.server_time) return std::nullopt;
    const auto remaining = expires_at.minus(stored.server_time);
    if (!remaining) return std::nullopt;
    // deadline = stored.at + (expires_at − stored.server_time). For example, server time 12:00:00
    // seen at monotonic 1000 s, with expiry 12:10:00, gives 1600 s.
    const auto step = std::chrono::duration_cast<TimePoint::duration>(*remaining).count();
    TimePoint::rep sum = 0;
    // An overflowing sum gives nothing rather than a wrapped instant.
    if (__builtin_add_overflow(stored.at.time_since_epoch().count(), step, &sum)) return std::nullopt;
    return TimePoint{TimePoint::duration{sum}};
}

TimePoint renewal_instant(TimePoint answered, TimePoint deadline) {
    using Duration = TimePoint::duration;
    // A deadline that has already passed counts as zero time remaining.
    const Duration remaining = std::max(Duration::zero(), deadline - answered);
    const Duration before_margin = std::max(Duration::zero(), remaining - Duration{k_renewal_margin});
    // The margin comes off the remaining time, and the delay is then held between the minimum and
    // maximum, so 0 s remaining gives the minimum delay.
    return answered + std::clamp(before_margin, Duration{k_min_renewal_delay}, Duration{k_max_renewal_delay});
}

asio::awaitable<std::expected<TunnelLease, TunnelError>> request_tunnel_lease(const LeaseClient& client,
                                                                              const protocol::SessionRequest& request,
                                                                              std::string_view public_key,
                                                                              core::ServerClock& clock) {
    if (auto valid = protocol::validate_session_request(request, client.api_base_url); !valid) {
        co_return std::unexpected(valid.error());
    }
    const std::string url = request.api_base_url + std::string{k_tunnel_lease_path};
    // Taken before the request leaves, so judge_head pairs the server's Date with the moment of
    // sending.
    const TimePoint start = clock.monotonic_now();

    https::Request post;
    post.method = "POST";
    post.url = url;
    post.headers.push_back({"Authorization", bearer(request.device_token)});
    post.headers.push_back({"Content-Type", core::SecretString{std::string_view{"application/json"}}});
    post.body = lease_request_body(public_key);
    std::optional<TunnelFailureKind> refused;
    // Captures refused, url, start and clock by reference; all of them live until async_send
    // completes. Returning false keeps the body from being read.
    post.on_head = [&](const https::Response& head) {
        refused = judge_head(head, url, start, clock);
        return !refused;
    };

    auto answer = co_await https::async_send(client.http, std::move(post));
    // A head that was judged already decided the outcome; its body was never read.
    if (refused) co_return failure(*refused);
    if (!answer) {
        // An oversized body is a protocol failure; any other transport error is a network failure.
        co_return failure(answer.error().kind == https::ErrorKind::body_too_large ? TunnelFailureKind::protocol
                                                                                 : TunnelFailureKind::network);
    }
    auto lease = read_tunnel_lease_response(answer->body.view());
    // Measured after parsing, so the renewal delay counts from the moment the lease was in hand.
    const TimePoint answered = clock.monotonic_now();
    answer->body.clear();
    if (!lease) co_return failure(TunnelFailureKind::protocol);
    co_return accept_lease(std::move(*lease), public_key, clock, answered);
}

}  // namespace korvelant::helper
