#pragma once

// The tunnel state of one privileged session, as the helper's `status` and `checked` events leave
// it, and the channel that carries it from the session task to its readers.
//
// The helper reports how long its lease stays valid; that remaining time becomes a deadline on this
// machine's monotonic clock, so a session whose helper falls silent still reads as expired once the
// lease is over. Both rules take `now`, so they are plain functions of their inputs.

#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "korvelant/core/async.hpp"
#include "korvelant/core/time.hpp"
#include "korvelant/protocol/tunnel_status.hpp"

namespace korvelant::runtime {

using MonotonicInstant = core::MonotonicClock::time_point;

// The longest remaining lease time a helper may report (10 minutes); anything longer is not a lease
// this program accepts.
inline constexpr std::uint64_t k_max_lease_valid_for_ms = 600'000;

struct TunnelState {
    protocol::TunnelStatus status;
    // When the current lease stops being valid here; none when no usable remaining time was reported.
    std::optional<MonotonicInstant> lease_deadline;

    bool operator==(const TunnelState&) const = default;
};

// The state a received status makes, given the state before it (null: none):
//   - a remaining time of 1..600000 ms becomes the deadline now + that time;
//   - a ready status without a lease expiry or a deadline is demoted: nothing verified, no detail,
//     failure `expired` when the remaining time is exactly 0, else `protocol`;
//   - a status that reports a failure is not ready, and its detail carries stage `helper_callback`
//     when the helper gave none;
//   - a repeated report of the same lease expiry never moves the deadline later.
TunnelState apply_tunnel_status(protocol::TunnelStatus status, const TunnelState* previous, MonotonicInstant now);

// The status as it reads at `now`: a ready status whose deadline is missing, passed or less than a
// whole millisecond away reads as not ready, failure `expired`, 0 ms left; otherwise a ready status
// carries the whole milliseconds left. A status that is not ready is copied unchanged.
protocol::TunnelStatus clone_tunnel_state(const TunnelState& state, MonotonicInstant now);

// A status that says the tunnel is up: ready, TCP- and UDP-verified, with a lease expiry.
bool is_verified_tunnel(const protocol::TunnelStatus& status) noexcept;

// --- the state channel -----------------------------------------------------------------------------

namespace detail {
struct PublishedState {
    TunnelState state;
    bool closed = false;
};
}  // namespace detail

class TunnelStateReader;

// The one writer. Releasing it closes the channel: waiting readers wake and find it closed, and the
// last state stays readable.
class TunnelStateWriter {
public:
    TunnelStateWriter(TunnelStateWriter&& other) noexcept;
    TunnelStateWriter& operator=(TunnelStateWriter&&) = delete;
    TunnelStateWriter(const TunnelStateWriter&) = delete;
    TunnelStateWriter& operator=(const TunnelStateWriter&) = delete;
    ~TunnelStateWriter();

    // Replaces the state and wakes the readers that wait for a change.
    void publish(TunnelState state);
    TunnelState current() const;
    // Closes the channel now; publishing afterwards is a broken invariant.
    void close();

private:
    friend std::pair<TunnelStateWriter, TunnelStateReader> make_tunnel_state_channel(TunnelState initial);
    explicit TunnelStateWriter(core::Watch<detail::PublishedState> watch) : watch_(std::move(watch)) {}
    std::optional<core::Watch<detail::PublishedState>> watch_;
};

// A reader; copies share the channel and each remembers the last version it has seen.
class TunnelStateReader {
public:
    TunnelState current() const;
    bool is_closed() const;
    // Resumes once a state newer than the last one seen is published (true) or the writer is gone
    // (false; at once when it already is).
    boost::asio::awaitable<bool> changed();

private:
    friend std::pair<TunnelStateWriter, TunnelStateReader> make_tunnel_state_channel(TunnelState initial);
    explicit TunnelStateReader(core::Watch<detail::PublishedState> watch) : watch_(std::move(watch)) {}
    core::Watch<detail::PublishedState> watch_;
    std::uint64_t seen_ = 0;
};

std::pair<TunnelStateWriter, TunnelStateReader> make_tunnel_state_channel(TunnelState initial);

}  // namespace korvelant::runtime
