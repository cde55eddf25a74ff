/*
 * Drives a spawned tunnel session from the helper's side of a real connection. open_session makes
 * a connected loopback pair, hands the desktop socket to spawn_tunnel_session, and keeps the other
 * socket so the test can play the helper. Each test writes framed JSON events to the session and
 * reads back the frames it sends. It then checks what check_tunnel_session, stop_tunnel_session,
 * tunnel_status_snapshot and the state reader report. An empty frame read on the helper socket
 * means the session has shut its end of the connection.
 */
#include "korvelant/runtime/tunnel/tunnel_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tunnel/tunnel_fixture.hpp"

// The session task against a helper played from the test over a real loopback connection.

namespace korvelant::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;
using protocol::TunnelStatus;
using testing::k_check_frame;
using testing::k_stop_frame;
using testing::ready_status;
using testing::run;

// Keeps the session handle together with the helper's end of its connection; releasing the handle
// stops the session, as ReleasingTheHandleStopsTheHelper shows.
struct Session {
    std::unique_ptr<TunnelSession> handle;
    asio::ip::tcp::socket helper;
};

// Default limits apply unless a test passes short ones, such as a 50 ms check or stop limit, to
// reach a timeout quickly.
asio::awaitable<Session> open_session(TunnelTimeLimits limits = {}) {
    auto pair = co_await testing::loopback_pair();
    auto handle = spawn_tunnel_session(std::move(pair.desktop), limits, core::system_monotonic_clock());
    co_return Session{std::move(handle), std::move(pair.helper)};
}

asio::awaitable<void> send(asio::ip::tcp::socket& helper, std::string_view body) {
    co_await testing::send_raw(helper, testing::frame(body));
}

// Yields the body of the next frame the session wrote, or an empty string once the session has
// closed its side.
asio::awaitable<std::string> next_frame(asio::ip::tcp::socket& helper) { return testing::receive_raw_frame(helper); }

// Builds an event body such as {"type":"status","value":<status as JSON>}, the shape the session
// parses from the helper.
std::string status_event(std::string_view type, const TunnelStatus& status) {
    return "{\"type\":\"" + std::string(type) + "\",\"value\":" + protocol::to_json(status) + "}";
}

// How the session ends on each final event, and what its state shows afterwards.
TEST(TunnelSession, EndsOnEachFinalEventWithTheRightResult) {
    const TunnelError network = TunnelError::of(TunnelFailureKind::network);
    const TunnelError unavailable = TunnelError::of(TunnelFailureKind::unavailable);
    const struct {
        std::string_view name;
        std::string event;  // empty: the helper closes the connection
        // result is what stop_tunnel_session returns after the end, nullopt meaning success; shown
        // is the failure detail that the snapshot and a later check report. The two differ only
        // for the unasked endings, where shown gains the helper_callback stage.
        std::optional<TunnelError> result;
        std::optional<TunnelError> shown;
    } rows[] = {
        {"failed", R"({"type":"failed","value":"entitlement"})",
         TunnelError::of(TunnelFailureKind::entitlement, TunnelStage::helper_callback),
         TunnelError::of(TunnelFailureKind::entitlement, TunnelStage::helper_callback)},
        {"failed_detailed without a stage", R"({"type":"failed_detailed","value":)" + protocol::to_json(network) + "}",
         network.with_stage(TunnelStage::helper_callback), network.with_stage(TunnelStage::helper_callback)},
        {"failed_detailed with its own stage",
         R"({"type":"failed_detailed","value":)" +
             protocol::to_json(TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_check).with_exit_code(1)) + "}",
         TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_check).with_exit_code(1),
         TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_check).with_exit_code(1)},
        {"stopped unasked", R"({"type":"stopped"})", unavailable, unavailable.with_stage(TunnelStage::helper_callback)},
        {"a frame that is not an event", R"({"type":"nonsense"})", unavailable,
         unavailable.with_stage(TunnelStage::helper_callback)},
        {"the helper gone", "", unavailable, unavailable.with_stage(TunnelStage::helper_callback)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        run([&]() -> asio::awaitable<void> {
            auto s = co_await open_session();
            // A ready status first, so each row ends a session that was ready and the snapshot
            // checks prove the ending clears ready and tcp_verified.
            co_await send(s.helper, status_event("status", ready_status(60000)));
            if (row.event.empty()) {
                // Shutting only the send side lets the session read end of stream while the test
                // can still read what the session sends back.
                s.helper.shutdown(asio::ip::tcp::socket::shutdown_send);
            } else {
                co_await send(s.helper, row.event);
            }
            // The session shuts its side once it has ended.
            EXPECT_EQ(co_await next_frame(s.helper), "");
            const TunnelStatus shown = s.handle->tunnel_status_snapshot();
            EXPECT_FALSE(shown.ready);
            EXPECT_FALSE(shown.tcp_verified);
            EXPECT_EQ(shown.failure_detail, row.shown);
            // After the end, a check answers from the stored failure with that same detail.
            const auto checked = co_await s.handle->check_tunnel_session();
            CO_ASSERT(!checked.has_value());
            EXPECT_EQ(checked.error(), row.shown);
            const auto stopped = co_await s.handle->stop_tunnel_session();
            // Converts the stop reply to the row's optional form, where success becomes nullopt.
            EXPECT_EQ(stopped.has_value() ? std::nullopt : std::optional{stopped.error()}, row.result);
        });
    }
}

using CheckTask = core::AbortableTask<CheckReply>;
using StopTask = core::AbortableTask<SessionResult>;

TEST(TunnelSession, AnswersOneCheckAtATimeAndTakesUnaskedStatuses) {
    run([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto s = co_await open_session();
        TunnelStateReader state = s.handle->state();

        // Both checks are spawned before either is awaited, so the second arrives while the first
        // still waits for its checked reply.
        auto first = CheckTask::spawn(executor, s.handle->check_tunnel_session());
        auto second = CheckTask::spawn(executor, s.handle->check_tunnel_session());
        // One check goes out; the other is answered at once.
        EXPECT_EQ(co_await next_frame(s.helper), k_check_frame);
        auto refused = co_await second.join();
        CO_ASSERT(refused.has_value());
        // refused is the task's result; its value is the check reply, here the protocol error
        // given to a check that overlaps another.
        EXPECT_EQ(*refused, std::unexpected(TunnelError::protocol()));
        co_await send(s.helper, status_event("checked", ready_status(30000)));
        auto answered = co_await first.join();
        CO_ASSERT(answered.has_value() && answered->has_value());
        EXPECT_TRUE((*answered)->ready);
        // The lease time is read again against the clock when the check answers, so it can come
        // back below the 30000 ms the helper reported but must stay above zero.
        EXPECT_LE((*answered)->lease_valid_for_ms.value_or(0), 30000u);
        EXPECT_GT((*answered)->lease_valid_for_ms.value_or(0), 0u);

        // A `checked` nobody asked for, and a `status`, only update the state.
        co_await send(s.helper, status_event("checked", testing::first_status()));
        while (s.handle->tunnel_status_snapshot().ready) co_await state.changed();
        EXPECT_EQ(s.handle->tunnel_status_snapshot(), testing::first_status());
        TunnelStatus failed = testing::first_status();
        failed.failure = TunnelFailureKind::network;
        co_await send(s.helper, status_event("status", failed));
        while (!s.handle->tunnel_status_snapshot().failure) co_await state.changed();

        // A check answered by a status that reports a failure gets that failure.
        auto third = CheckTask::spawn(executor, s.handle->check_tunnel_session());
        EXPECT_EQ(co_await next_frame(s.helper), k_check_frame);
        co_await send(s.helper, status_event("checked", failed));
        auto reported = co_await third.join();
        CO_ASSERT(reported.has_value());
        // The status carried a failure kind without detail, so the check's error is that kind
        // staged at helper_callback.
        EXPECT_EQ(*reported, std::unexpected(TunnelError::of(TunnelFailureKind::network, TunnelStage::helper_callback)));
    });
}

TEST(TunnelSession, ACheckWithoutAnswerReadsTheStateAfterItsLimit) {
    run([]() -> asio::awaitable<void> {
        // With a 50 ms check limit and no reply, the awaited check returns after the limit; the
        // check frame it sent waits in the socket buffer and is read afterwards. With no status
        // ever received, the error is a bare network failure.
        auto s = co_await open_session(TunnelTimeLimits{.check_limit = 50ms});
        auto unanswered = co_await s.handle->check_tunnel_session();
        EXPECT_EQ(co_await next_frame(s.helper), k_check_frame);
        EXPECT_EQ(unanswered, std::unexpected(TunnelError::of(TunnelFailureKind::network)));
    });
}

// Three separate sessions: one whose stop the helper answers, one where the helper never answers,
// and one where the whole stop outlasts its limit.
TEST(TunnelSession, StopsWithTheHelpersAnswerOrWithoutIt) {
    // Answered: success, and the state carries no failure.
    run([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto s = co_await open_session();
        co_await send(s.helper, status_event("status", ready_status(60000)));
        auto stop = StopTask::spawn(executor, s.handle->stop_tunnel_session());
        EXPECT_EQ(co_await next_frame(s.helper), k_stop_frame);
        co_await send(s.helper, R"({"type":"stopped"})");
        EXPECT_EQ(co_await stop.join(), StopTask::Result{SessionResult{}});
        const TunnelStatus shown = s.handle->tunnel_status_snapshot();
        EXPECT_FALSE(shown.ready);
        EXPECT_EQ(shown.failure, std::nullopt);
        EXPECT_EQ(shown.failure_detail, std::nullopt);
        EXPECT_EQ(co_await next_frame(s.helper), "");
        // Stopped twice: nothing is left to stop. A check reads the state.
        EXPECT_EQ(co_await s.handle->stop_tunnel_session(), SessionResult{});
        // Once stopped, a check fails as unavailable with no stage.
        EXPECT_EQ(co_await s.handle->check_tunnel_session(), std::unexpected(TunnelError::of(TunnelFailureKind::unavailable)));
    });
    // Ignored: the session gives up after the stopped limit.
    run([]() -> asio::awaitable<void> {
        // Only stopped_limit is shortened: the stop frame goes out, no stopped reply comes, and
        // after 50 ms the stop returns unavailable and records that failure in the state.
        auto s = co_await open_session(TunnelTimeLimits{.stopped_limit = 50ms});
        auto stopped = co_await s.handle->stop_tunnel_session();
        EXPECT_EQ(co_await next_frame(s.helper), k_stop_frame);
        EXPECT_EQ(stopped, std::unexpected(TunnelError::of(TunnelFailureKind::unavailable)));
        EXPECT_EQ(s.handle->tunnel_status_snapshot().failure, TunnelFailureKind::unavailable);
    });
    // A task that outlasts the stop limit is aborted; the helper sees its connection end.
    run([]() -> asio::awaitable<void> {
        // stopped_limit is an hour so it cannot fire first; the 50 ms stop_limit ends the stop
        // instead, and the helper still sees the stop frame followed by end of stream.
        auto s = co_await open_session(TunnelTimeLimits{.stopped_limit = 1h, .stop_limit = 50ms});
        co_await send(s.helper, status_event("status", ready_status(60000)));
        auto stopped = co_await s.handle->stop_tunnel_session();
        EXPECT_EQ(stopped, std::unexpected(TunnelError::of(TunnelFailureKind::unavailable)));
        EXPECT_EQ(co_await next_frame(s.helper), k_stop_frame);
        EXPECT_EQ(co_await next_frame(s.helper), "");
        EXPECT_FALSE(s.handle->tunnel_status_snapshot().ready);
    });
}

TEST(TunnelSession, ReleasingTheHandleStopsTheHelper) {
    run([]() -> asio::awaitable<void> {
        auto s = co_await open_session();
        co_await send(s.helper, status_event("status", ready_status(60000)));
        // The reader is taken before the handle goes, so the state can still be followed after the
        // session object is released.
        TunnelStateReader state = s.handle->state();
        s.handle.reset();
        EXPECT_EQ(co_await next_frame(s.helper), k_stop_frame);
        co_await send(s.helper, R"({"type":"stopped"})");
        EXPECT_EQ(co_await next_frame(s.helper), "");
        // changed() returns false once the channel is closed, so this loop drains every remaining
        // update and ends when the session has finished.
        while (co_await state.changed()) {
        }
        EXPECT_FALSE(state.current().status.ready);
        EXPECT_EQ(state.current().status.failure, std::nullopt);
    });
}

}  // namespace
}  // namespace korvelant::runtime
