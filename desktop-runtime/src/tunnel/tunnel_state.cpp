/*
 * Turns helper statuses into tunnel states that carry a monotonic lease deadline, and turns states
 * back into statuses whose remaining lease counts down. apply_tunnel_status keeps the rule that a
 * ready status has a usable lease, or else it becomes a failure. clone_tunnel_state expires a
 * ready state once its deadline passes. Published states reach readers through a watched value.
 * The writer publishes and closes, and closing republishes the last state with the closed flag
 * set.
 */
#include "korvelant/runtime/tunnel/tunnel_state.hpp"

#include <chrono>

#include "korvelant/core/fatal.hpp"

namespace korvelant::runtime {

namespace asio = boost::asio;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;
using protocol::TunnelStatus;

namespace {

// Nothing is returned for a missing value, zero, a value above k_max_lease_valid_for_ms, or a sum
// that would overflow. For example, 1500 ms at instant t gives t plus 1.5 s.
std::optional<MonotonicInstant> lease_deadline(const TunnelStatus& status, MonotonicInstant now) {
    if (!status.lease_valid_for_ms) return std::nullopt;
    const std::uint64_t ms = *status.lease_valid_for_ms;
    if (ms < 1 || ms > k_max_lease_valid_for_ms) return std::nullopt;
    const auto left = std::chrono::milliseconds{static_cast<std::int64_t>(ms)};
    if (now > MonotonicInstant::max() - left) return std::nullopt;
    return now + left;
}

void clear_verification(TunnelStatus& status) {
    status.ready = false;
    status.tcp_verified = false;
    status.udp_verified = false;
}

}  // namespace

TunnelState apply_tunnel_status(TunnelStatus status, const TunnelState* previous, MonotonicInstant now) {
    std::optional<MonotonicInstant> deadline = lease_deadline(status, now);
    // A ready status needs both an expiry and a usable deadline. Without them it becomes a
    // failure: expired when the lease is 0 ms, protocol otherwise.
    if (status.ready && (!status.lease_expires_at || !deadline)) {
        clear_verification(status);
        status.failure_detail.reset();
        status.failure = status.lease_valid_for_ms == 0u ? TunnelFailureKind::expired : TunnelFailureKind::protocol;
    }
    // Every failure, whether reported or set just above, clears verification and gets the
    // helper_callback stage if it has none.
    if (const auto failure = protocol::status_failure(status)) {
        clear_verification(status);
        status.failure = failure->kind;
        status.failure_detail = failure->with_stage_if_none(TunnelStage::helper_callback);
    }
    // Reporting the same lease again can never extend it. For example, 10000 ms at t, then 10000
    // ms at t plus 2 s, keeps the deadline at t plus 10 s.
    if (previous && previous->status.lease_expires_at == status.lease_expires_at && previous->lease_deadline && deadline)
        deadline = std::min(*deadline, *previous->lease_deadline);
    return TunnelState{std::move(status), deadline};
}

TunnelStatus clone_tunnel_state(const TunnelState& state, MonotonicInstant now) {
    TunnelStatus status = state.status;
    if (!status.ready) return status;
    // The cast truncates: a deadline 0.7 ms away gives 0, so that state already reads as expired.
    const auto left = state.lease_deadline && *state.lease_deadline > now
                          ? std::chrono::duration_cast<std::chrono::milliseconds>(*state.lease_deadline - now)
                          : std::chrono::milliseconds{0};
    if (left.count() <= 0) {
        clear_verification(status);
        status.lease_valid_for_ms = 0;
        status.failure = TunnelFailureKind::expired;
        status.failure_detail.reset();
        return status;
    }
    status.lease_valid_for_ms = static_cast<std::uint64_t>(left.count());
    return status;
}

bool is_verified_tunnel(const TunnelStatus& status) noexcept {
    return status.ready && status.tcp_verified && status.udp_verified && status.lease_expires_at.has_value();
}

// --- the state channel -----------------------------------------------------------------------------

std::pair<TunnelStateWriter, TunnelStateReader> make_tunnel_state_channel(TunnelState initial) {
    core::Watch<detail::PublishedState> watch{detail::PublishedState{std::move(initial), false}};
    return {TunnelStateWriter{watch}, TunnelStateReader{watch}};
}

TunnelStateWriter::TunnelStateWriter(TunnelStateWriter&& other) noexcept : watch_(std::move(other.watch_)) {
    // The moved-from writer is emptied so that its destructor does not close the shared channel.
    other.watch_.reset();
}

TunnelStateWriter::~TunnelStateWriter() { close(); }

void TunnelStateWriter::publish(TunnelState state) {
    if (!watch_) core::fatal("a tunnel state was published after its channel closed");
    watch_->set(detail::PublishedState{std::move(state), false});
}

TunnelState TunnelStateWriter::current() const {
    if (!watch_) core::fatal("a closed tunnel state channel was read by its writer");
    return watch_->get().state;
}

void TunnelStateWriter::close() {
    if (!watch_) return;
    // The last state is kept and only the closed flag is set, so readers still see the final
    // status.
    watch_->set(detail::PublishedState{watch_->get().state, true});
    watch_.reset();
}

TunnelState TunnelStateReader::current() const { return watch_.get().state; }

bool TunnelStateReader::is_closed() const { return watch_.get().closed; }

asio::awaitable<bool> TunnelStateReader::changed() {
    // Closing raises the version once; after that there is nothing newer to wait for.
    if (is_closed()) co_return false;
    // Only a version newer than the last one seen wakes this reader, so a publish between two
    // calls is never missed.
    auto [published, version] = co_await watch_.wait_newer(seen_);
    seen_ = version;
    co_return !published.closed;
}

}  // namespace korvelant::runtime
