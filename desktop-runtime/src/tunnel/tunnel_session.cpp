/*
 * Runs one tunnel session over the helper's authenticated connection. spawn_tunnel_session starts
 * a task on a strand, and that task's SessionLoop owns the connection. A reader task on the same
 * executor turns the helper's frames into events on a bounded channel. The loop waits on check
 * requests from TunnelSession or on those events, writes check and stop commands to the helper,
 * and publishes every status through the state writer. TunnelSession keeps the state's reading
 * end, a share of the command senders and the task. Dropping every sender makes the loop send
 * stop, and stop_tunnel_session waits for the task and aborts it once the stop limit passes.
 */
#include "korvelant/runtime/tunnel/tunnel_session.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "korvelant/core/async.hpp"
#include "korvelant/protocol/frames.hpp"
#include "korvelant/protocol/messages.hpp"

namespace korvelant::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;
using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;
using protocol::TunnelStatus;

namespace {

using CheckRequest = core::ReplySender<CheckReply>;
using EventChannel = core::Channel<protocol::Event>;

TunnelError unavailable() { return TunnelError::of(TunnelFailureKind::unavailable); }

// Reads the helper's frames until the stream ends or a frame is bad, then closes the channel: the
// session task sees the end there. A full channel holds the reader back.
asio::awaitable<void> read_helper_events(std::shared_ptr<tcp::socket> connection, EventChannel events) {
    for (;;) {
        auto event = co_await protocol::read_message<protocol::Event>(*connection);
        if (!event) break;
        // A send that fails ends the reader just as a bad frame does. release_channels closes this
        // channel, so the reader stops too.
        if (!co_await events.send(std::move(*event))) break;
    }
    events.close();
}

// The session task's state and its steps. The task's frame owns it; when the task is aborted, the
// destructor still leaves the state not ready and lets the reader go.
class SessionLoop {
public:
    // The members are initialized in declaration order, so connection_ and events_ exist before
    // reader_ spawns the reader that uses them.
    SessionLoop(tcp::socket connection, core::Channel<CheckRequest> commands, TunnelStateWriter state,
                TunnelTimeLimits limits, std::shared_ptr<const core::MonotonicClock> clock, asio::any_io_executor executor)
        : connection_(std::make_shared<tcp::socket>(std::move(connection))),
          commands_(std::move(commands)),
          state_(std::move(state)),
          limits_(limits),
          clock_(std::move(clock)),
          events_(k_tunnel_channel_capacity),
          reader_(core::AbortableTask<void>::spawn(executor, read_helper_events(connection_, events_))),
          stop_timer_(executor) {}
    SessionLoop(const SessionLoop&) = delete;
    SessionLoop& operator=(const SessionLoop&) = delete;
    ~SessionLoop();

    asio::awaitable<SessionResult> run();

private:
    enum class Wake : std::uint8_t { command, event, deadline };
    using Step = std::optional<SessionResult>;  // nothing: the session goes on

    asio::awaitable<Wake> next_wake();
    asio::awaitable<Step> on_command();
    Step on_event();
    Step on_status(TunnelStatus status, bool answers_check);
    asio::awaitable<SessionResult> finish(SessionResult result);
    void publish_end(const SessionResult& result);
    void release_channels();

    std::shared_ptr<tcp::socket> connection_;  // shared with the reader, which only reads
    core::Channel<CheckRequest> commands_;
    TunnelStateWriter state_;
    TunnelTimeLimits limits_;
    std::shared_ptr<const core::MonotonicClock> clock_;
    EventChannel events_;
    core::AbortableTask<void> reader_;
    // The one check waiting for a checked event. At most one is in flight.
    std::optional<CheckRequest> pending_;
    // Set once every sender is gone. From then on next_wake stops watching commands and races
    // events against stop_timer_.
    bool stopping_ = false;
    // Armed with stopped_limit when stop begins. If it expires before the helper ends, the session
    // ends as unavailable.
    asio::steady_timer stop_timer_;
    // Set as the last step of finish, so the destructor knows the end was already carried out.
    bool finished_ = false;
};

SessionLoop::~SessionLoop() {
    if (finished_) return;
    // Aborted from outside: the end's steps that need no wait.
    reader_.abort();
    // The state's readers see the session end as unavailable even though nothing was awaited.
    publish_end(std::unexpected(unavailable()));
    pending_.reset();
    release_channels();
}

asio::awaitable<SessionResult> SessionLoop::run() {
    Step end;
    // Each step returns nothing to go on, or the session's result. Wake::deadline can only come
    // while stopping.
    while (!end) {
        switch (co_await next_wake()) {
        case Wake::command:
            end = co_await on_command();
            break;
        case Wake::event:
            end = on_event();
            break;
        case Wake::deadline:
            end = std::unexpected(unavailable());
            break;
        }
    }
    co_return co_await finish(std::move(*end));
}

// Only waits that take nothing race here; the winner's item is taken afterwards, so a race lost at
// the same moment loses no command and no event.
asio::awaitable<SessionLoop::Wake> SessionLoop::next_wake() {
    // Before stopping, commands are watched. While stopping, the command channel has no senders
    // left and only the helper's end or the timer matter.
    if (!stopping_) {
        auto woke = co_await core::first_of(commands_.wait_readable(), events_.wait_readable());
        co_return woke.index() == 0 ? Wake::command : Wake::event;
    }
    auto woke = co_await core::first_of(events_.wait_readable(), stop_timer_.async_wait(asio::use_awaitable));
    co_return woke.index() == 0 ? Wake::event : Wake::deadline;
}

asio::awaitable<SessionLoop::Step> SessionLoop::on_command() {
    std::optional<CheckRequest> request = commands_.try_receive();
    if (!request) {
        // Every sender is gone: the controller released the session.
        stopping_ = true;
        // The stop limit counts from here, before the stop command is written.
        stop_timer_.expires_after(limits_.stopped_limit);
        auto written = co_await protocol::write_message(*connection_, protocol::Command::stop);
        if (!written) co_return std::unexpected(written.error());
        co_return std::nullopt;
    }
    // A second check while one is pending is refused at once with a protocol error. The pending
    // one keeps its place.
    if (pending_) {
        request->send(std::unexpected(TunnelError::protocol()));
        co_return std::nullopt;
    }
    pending_.emplace(std::move(*request));
    auto written = co_await protocol::write_message(*connection_, protocol::Command::check);
    // A failed write ends the session with that error. finish then answers the pending check.
    if (!written) co_return std::unexpected(written.error());
    co_return std::nullopt;
}

SessionLoop::Step SessionLoop::on_event() {
    std::optional<protocol::Event> event = events_.try_receive();
    if (!event) return std::unexpected(unavailable());  // the reader has ended
    return std::visit(
        [this](auto&& e) -> Step {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, protocol::StatusEvent>) {
                return on_status(std::move(e.status), false);
            } else if constexpr (std::is_same_v<E, protocol::CheckedEvent>) {
                return on_status(std::move(e.status), true);
            } else if constexpr (std::is_same_v<E, protocol::FailedEvent>) {
                return std::unexpected(TunnelError::of(e.kind, TunnelStage::helper_callback));
            } else if constexpr (std::is_same_v<E, protocol::FailedDetailedEvent>) {
                return std::unexpected(e.error.with_stage_if_none(TunnelStage::helper_callback));
            } else {
                // Any other event is the helper's end of session. It is a clean end only after the
                // loop asked it to stop. Otherwise it is reported as unavailable.
                if (stopping_) return SessionResult{};
                return std::unexpected(unavailable());
            }
        },
        std::move(*event));
}

// Merges the status with the previous state, so a repeated lease keeps its earlier deadline, and
// publishes the result. A checked event answers the pending check with the published view, or with
// its failure. A plain status event, or a checked event with no check pending, only publishes. A
// failed status never ends the session here.
SessionLoop::Step SessionLoop::on_status(TunnelStatus status, bool answers_check) {
    const TunnelState previous = state_.current();
    const auto now = clock_->now();
    TunnelState next = apply_tunnel_status(std::move(status), &previous, now);
    const TunnelStatus view = clone_tunnel_state(next, now);
    state_.publish(std::move(next));
    if (answers_check && pending_) {
        if (auto failure = protocol::status_failure(view)) {
            pending_->send(std::unexpected(std::move(*failure)));
        } else {
            pending_->send(view);
        }
        pending_.reset();
    }
    return std::nullopt;
}

void SessionLoop::publish_end(const SessionResult& result) {
    const auto now = clock_->now();
    // The last state as it reads now, nothing verified any more, and the session's own outcome.
    TunnelStatus read = clone_tunnel_state(state_.current(), now);
    // Only the interface name and lease fields carry over. A successful result leaves failure
    // unset.
    TunnelStatus last;
    last.interface_name = std::move(read.interface_name);
    last.lease_expires_at = read.lease_expires_at;
    last.lease_valid_for_ms = read.lease_valid_for_ms;
    if (!result) {
        last.failure = result.error().kind;
        last.failure_detail = result.error();
    }
    // With no previous state, the deadline is recomputed from lease_valid_for_ms. For a ready
    // state that value was just counted down to now, so the deadline stays where it was.
    state_.publish(apply_tunnel_status(std::move(last), nullptr, now));
}

void SessionLoop::release_channels() {
    // Closing events_ unblocks a reader held back by a full channel. Closing state_ lets readers
    // waiting on changed() return false.
    events_.close();
    state_.close();
    // Check requests still queued are dropped unanswered: their callers read the state's failure.
    commands_.close();
    while (commands_.try_receive()) {
    }
}

asio::awaitable<SessionResult> SessionLoop::finish(SessionResult result) {
    // The pending check gets the failure, or unavailable when the session ended cleanly, because
    // no checked event will come now.
    publish_end(result);
    if (pending_) {
        pending_->send(std::unexpected(result ? unavailable() : result.error()));
        pending_.reset();
    }
    // The reader borrows the connection: it goes first.
    reader_.abort();
    co_await reader_.join();
    boost::system::error_code ignored;
    // The error is ignored because the session is already over. Shutting the send side tells the
    // helper no more commands follow.
    connection_->shutdown(tcp::socket::shutdown_send, ignored);
    connection_.reset();
    release_channels();
    finished_ = true;
    co_return result;
}

asio::awaitable<SessionResult> run_tunnel_session(tcp::socket connection, core::Channel<CheckRequest> commands,
                                                  TunnelStateWriter state, TunnelTimeLimits limits,
                                                  std::shared_ptr<const core::MonotonicClock> clock) {
    auto executor = co_await asio::this_coro::executor;
    // The loop lives in this coroutine's frame. Aborting the task destroys the frame and runs
    // ~SessionLoop.
    SessionLoop loop{std::move(connection), std::move(commands), std::move(state), limits, std::move(clock), executor};
    co_return co_await loop.run();
}

}  // namespace

TunnelSession::TunnelSession(TunnelStateReader state, std::shared_ptr<detail::CommandSenders> commands,
                             core::AbortableTask<SessionResult> task, TunnelTimeLimits limits,
                             std::shared_ptr<const core::MonotonicClock> clock)
    : state_(std::move(state)),
      commands_(std::move(commands)),
      task_(std::move(task)),
      limits_(limits),
      clock_(std::move(clock)) {}

// The remaining lease is recomputed from the clock at each call, so two snapshots can differ.
TunnelStatus TunnelSession::tunnel_status_snapshot() const { return clone_tunnel_state(state_.current(), clock_->now()); }

// A failure already recorded in the state is preferred over the caller's kind.
TunnelError TunnelSession::failure_or(TunnelFailureKind kind) const {
    if (auto failure = protocol::status_failure(tunnel_status_snapshot())) return std::move(*failure);
    return TunnelError::of(kind);
}

asio::awaitable<CheckReply> TunnelSession::check_tunnel_session() {
    // A share of the sending end for as long as this request is on its way.
    const std::shared_ptr<detail::CommandSenders> commands = commands_;
    // The shares are already dropped because stop has run.
    if (!commands) co_return std::unexpected(failure_or(TunnelFailureKind::unavailable));
    auto [reply, answer] = core::make_reply<CheckReply>();
    // The send fails once the loop has closed the command channel.
    if (!co_await commands->channel.send(std::move(reply))) co_return std::unexpected(failure_or(TunnelFailureKind::unavailable));
    auto answered = co_await core::with_deadline(answer.receive(), limits_.check_limit);
    // No answer within check_limit counts as a network failure.
    if (!answered) co_return std::unexpected(failure_or(TunnelFailureKind::network));
    // The reply was dropped unanswered, for instance while the channel was drained at the end, so
    // the state's failure is reported.
    if (!*answered) co_return std::unexpected(failure_or(TunnelFailureKind::unavailable));
    co_return std::move(**answered);
}

// Dropping this share of the senders lets the loop see its command channel closed once every other
// share, including those held by checks in flight, is gone. A second call finds task_ empty and
// reports success.
asio::awaitable<SessionResult> TunnelSession::stop_tunnel_session() {
    commands_.reset();
    if (!task_) co_return SessionResult{};
    core::AbortableTask<SessionResult> task = std::move(*task_);
    task_.reset();
    // The task gets stop_limit to finish by itself. After that it is aborted and joined, so it
    // never outlives this call.
    auto ended = co_await core::with_deadline(task.join(), limits_.stop_limit);
    if (!ended) {
        task.abort();
        co_await task.join();
        co_return std::unexpected(unavailable());
    }
    // The task ended without producing a result.
    if (!*ended) co_return std::unexpected(unavailable());
    co_return std::move(**ended);
}

asio::awaitable<std::optional<TunnelError>> TunnelSession::stop() {
    auto stopped = co_await stop_tunnel_session();
    if (stopped) co_return std::nullopt;
    co_return std::move(stopped.error());
}

std::unique_ptr<TunnelSession> spawn_tunnel_session(tcp::socket connection, TunnelTimeLimits limits,
                                                    std::shared_ptr<const core::MonotonicClock> clock) {
    // The session task and the reader it spawns share this strand, so the loop's steps never run
    // concurrently with each other.
    const auto strand = asio::make_strand(connection.get_executor());
    // The first state is an empty status: not ready and with no lease.
    auto [writer, reader] = make_tunnel_state_channel(apply_tunnel_status(TunnelStatus{}, nullptr, clock->now()));
    auto senders = std::make_shared<detail::CommandSenders>();
    auto task = core::AbortableTask<SessionResult>::spawn(
        strand, run_tunnel_session(std::move(connection), senders->channel, std::move(writer), limits, clock));
    return std::make_unique<TunnelSession>(std::move(reader), std::move(senders), std::move(task), limits, std::move(clock));
}

}  // namespace korvelant::runtime
