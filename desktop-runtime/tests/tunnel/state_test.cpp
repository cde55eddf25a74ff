/*
 * Tests the pure pieces around a session. apply_tunnel_status turns a helper status into a stored
 * state with a lease deadline, given the previous state and the current time. clone_tunnel_state
 * reads that state back against a later time. Other tests cover how the state channel closes, the
 * bounds on start limits, how the request path is built from TMPDIR, and the refusal of root
 * before any file or process is made. Every instant is an offset from k_now, so each deadline can
 * be compared exactly.
 */
#include "korvelant/runtime/tunnel/tunnel_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "korvelant/runtime/tunnel/request_file.hpp"
#include "korvelant/runtime/tunnel/session_start.hpp"
#include "korvelant/testing/asio_test_support.hpp"
#include "tunnel/tunnel_fixture.hpp"

namespace korvelant::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;
using protocol::TunnelStatus;
using testing::ready_status;

// A fixed monotonic instant; every expected deadline below is an offset from it.
const MonotonicInstant k_now{std::chrono::hours{5}};

// One case for apply_tunnel_status applied at k_now with no previous state: the expected ready
// flag, failure detail and lease deadline.
struct ApplyRow {
    std::string_view name;
    TunnelStatus status;
    bool ready;
    std::optional<TunnelError> detail;
    std::optional<core::Duration> deadline_after;  // from k_now
};

// Copies a status, edits the copy with the given callable and returns it, so a row can vary one
// field of a stock status.
TunnelStatus with(TunnelStatus s, auto change) {
    change(s);
    return s;
}

TEST(ApplyTunnelStatus, DemotesWhatIsNotAUsableLeaseAndStagesTheHelpersFailures) {
    const TunnelError network = TunnelError::of(TunnelFailureKind::network);
    // A lease from 1 to 600000 ms stays ready with deadline k_now plus that time; 600001 ms or a
    // missing remaining time gives protocol and 0 ms gives expired, each with no deadline. A
    // missing expiry also demotes to protocol but keeps the 1000 ms deadline, and any demotion
    // replaces the helper's own detail.
    const ApplyRow rows[] = {
        {"a verified lease", ready_status(1000), true, std::nullopt, 1000ms},
        {"the longest lease", ready_status(600000), true, std::nullopt, 600000ms},
        {"one millisecond past the longest",
         ready_status(600001),
         false,
         TunnelError::of(TunnelFailureKind::protocol, TunnelStage::helper_callback),
         std::nullopt},
        {"no time left", ready_status(0), false, TunnelError::of(TunnelFailureKind::expired, TunnelStage::helper_callback),
         std::nullopt},
        {"no remaining time at all",
         with(ready_status(1000), [](TunnelStatus& s) { s.lease_valid_for_ms.reset(); }),
         false,
         TunnelError::of(TunnelFailureKind::protocol, TunnelStage::helper_callback),
         std::nullopt},
        {"ready without a lease expiry",
         with(ready_status(1000), [](TunnelStatus& s) { s.lease_expires_at.reset(); }),
         false,
         TunnelError::of(TunnelFailureKind::protocol, TunnelStage::helper_callback),
         1000ms},
        {"a demoted status loses the helper's detail",
         with(ready_status(0),
              [&](TunnelStatus& s) {
                  s.failure = TunnelFailureKind::network;
                  s.failure_detail = network;
              }),
         false,
         TunnelError::of(TunnelFailureKind::expired, TunnelStage::helper_callback),
         std::nullopt},
        {"a failure without detail",
         with(TunnelStatus{}, [](TunnelStatus& s) { s.failure = TunnelFailureKind::entitlement; }),
         false,
         TunnelError::of(TunnelFailureKind::entitlement, TunnelStage::helper_callback),
         std::nullopt},
        {"a detail keeps its own stage",
         with(ready_status(1000),
              [](TunnelStatus& s) {
                  // A detail whose kind matches the failure is kept whole, stage and exit code,
                  // and the deadline is still set although the state is not ready.
                  s.failure = TunnelFailureKind::engine;
                  s.failure_detail = TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_start).with_exit_code(3);
              }),
         false,
         TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_start).with_exit_code(3),
         1000ms},
        {"failure and detail that disagree",
         with(TunnelStatus{},
              [&](TunnelStatus& s) {
                  // When the detail's kind differs from failure, neither is kept and the result is
                  // a protocol error.
                  s.failure = TunnelFailureKind::engine;
                  s.failure_detail = network;
              }),
         false,
         TunnelError::of(TunnelFailureKind::protocol, TunnelStage::helper_callback),
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // nullptr means no previous state, so the deadline comes from this status alone.
        const TunnelState state = apply_tunnel_status(row.status, nullptr, k_now);
        EXPECT_EQ(state.status.ready, row.ready);
        // tcp_verified and udp_verified follow ready in every row.
        EXPECT_EQ(state.status.tcp_verified, row.ready);
        EXPECT_EQ(state.status.udp_verified, row.ready);
        EXPECT_EQ(state.status.failure_detail, row.detail);
        // failure always mirrors the kind of failure_detail, and is empty when it is.
        EXPECT_EQ(state.status.failure, row.detail ? std::optional{row.detail->kind} : std::nullopt);
        EXPECT_EQ(state.lease_deadline, row.deadline_after ? std::optional{k_now + *row.deadline_after} : std::nullopt);
    }
}

TEST(ApplyTunnelStatus, ARepeatedLeaseNeverMovesItsDeadlineLater) {
    const TunnelState first = apply_tunnel_status(ready_status(60000), nullptr, k_now);
    // The same lease reported 10 s later with 60000 ms would end at k_now + 70 s; the deadline
    // stays at k_now + 60 s from the first report.
    const TunnelState same = apply_tunnel_status(ready_status(60000), &first, k_now + 10s);
    EXPECT_EQ(same.lease_deadline, k_now + 60s);

    // A renewed lease (another expiry) takes its own deadline.
    TunnelStatus renewed = ready_status(60000);
    // Moving the expiry by 300 s makes it another lease, so its 60000 ms count from k_now + 10 s,
    // giving k_now + 70 s.
    renewed.lease_expires_at = renewed.lease_expires_at->plus_seconds(300);
    const TunnelState next = apply_tunnel_status(renewed, &first, k_now + 10s);
    EXPECT_EQ(next.lease_deadline, k_now + 70s);

    // A report with more time left than before does not stretch the same lease either, and a shorter
    // one shortens it.
    const TunnelState shorter = apply_tunnel_status(ready_status(1000), &first, k_now + 10s);
    // 1000 ms reported at k_now + 10 s gives k_now + 11 s, earlier than the first deadline, so it
    // is taken.
    EXPECT_EQ(shorter.lease_deadline, k_now + 11s);
}

TEST(CloneTunnelState, ReadsTheLeaseAgainstTheClock) {
    const TunnelState state = apply_tunnel_status(ready_status(1000), nullptr, k_now);
    const struct {
        std::string_view name;
        core::Duration later;
        bool ready;
        std::uint64_t left_ms;
    } rows[] = {
        {"at once", 0ms, true, 1000},
        {"half-way", 500ms, true, 500},
        {"less than a whole millisecond left", 999500us, false, 0},
        {"at the deadline", 1000ms, false, 0},
        {"two seconds later", 2s, false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // With the deadline at k_now + 1000 ms, 500 ms later reads 500 ms left; at 999500 us only
        // 500 us remain, which rounds down to 0 ms and reads as expired, so ready needs a whole
        // millisecond left.
        const TunnelStatus read = clone_tunnel_state(state, k_now + row.later);
        EXPECT_EQ(read.ready, row.ready);
        EXPECT_EQ(read.tcp_verified, row.ready);
        EXPECT_EQ(read.lease_valid_for_ms, row.left_ms);
        EXPECT_EQ(read.failure, row.ready ? std::nullopt : std::optional{TunnelFailureKind::expired});
        EXPECT_EQ(read.failure_detail, std::nullopt);
    }
    // A state that is not ready is read as it is.
    TunnelStatus failed;
    failed.failure = TunnelFailureKind::network;
    const TunnelState stored = apply_tunnel_status(failed, nullptr, k_now);
    // A state that is not ready comes back unchanged an hour later, with no expiry added.
    EXPECT_EQ(clone_tunnel_state(stored, k_now + 1h), stored.status);
}

TEST(TunnelStateChannel, ClosingWakesReadersAndKeepsTheLastState) {
    testing::run([]() -> asio::awaitable<void> {
        auto [writer, reader] = make_tunnel_state_channel(TunnelState{});
        TunnelStateReader second = reader;
        writer.publish(apply_tunnel_status(ready_status(1000), nullptr, k_now));
        EXPECT_TRUE(co_await reader.changed());
        EXPECT_TRUE(reader.current().status.ready);
        // Nothing newer yet: the wait goes on until the writer is released.
        const auto waiting = co_await core::with_deadline(reader.changed(), 5ms);
        EXPECT_FALSE(waiting.has_value());
        {
            // Moving the writer into a scoped constant destroys it at the closing brace, which
            // closes the channel.
            const TunnelStateWriter gone = std::move(writer);
        }
        EXPECT_FALSE(co_await reader.changed());
        // Repeated waits on a closed channel keep returning false at once.
        EXPECT_FALSE(co_await reader.changed());
        // A reader that never looked also finds it closed, with the last state still there.
        EXPECT_FALSE(co_await second.changed());
        EXPECT_TRUE(second.is_closed());
        EXPECT_TRUE(second.current().status.ready);
    });
}

TEST(StartLimits, AcceptsOnlyLimitsWithinTheirBounds) {
    const struct {
        std::string_view name;
        core::Duration launch;
        core::Duration start;
        bool accepted;
    } rows[] = {
        {"the program's own", 90s, 60s, true},
        {"both at their bound", 300s, 120s, true},
        {"launch a nanosecond over", 300s + 1ns, 60s, false},
        {"start a nanosecond over", 90s, 120s + 1ns, false},
        {"launch zero", 0s, 60s, false},
        {"start zero", 90s, 0s, false},
        {"a nanosecond each", 1ns, 1ns, true},
        {"negative", -1s, 60s, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both limits must be above zero; launch may reach 300 s and start 120 s inclusive, so 1
        // ns each passes and one nanosecond over either bound fails.
        const auto checked = check_start_limits(row.launch, row.start);
        EXPECT_EQ(checked.has_value(), row.accepted);
        if (!checked) {
            EXPECT_EQ(checked.error(), TunnelError::protocol());
        }
    }
}

TEST(RequestPath, JoinsTheTemporaryDirectoryAsItIs) {
    const auto id = core::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
    const struct {
        std::string_view name;
        const char* tmpdir;
        std::string expected;
    } rows[] = {
        {"unset", nullptr, "/tmp/korvelant-request-0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"empty: relative to the working directory", "", "korvelant-request-0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"relative", "work/tmp", "work/tmp/korvelant-request-0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"trailing separator", "/var/tmp/", "/var/tmp/korvelant-request-0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"raw bytes", "/t\xff", "/t\xff/korvelant-request-0f8fad5b-d9cb-469f-a165-70867728950e"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The directory comes from the given TMPDIR value, /tmp when it is unset, and is joined
        // unchanged: an empty value leaves the path relative, a trailing separator is not doubled,
        // and bytes are kept as given.
        const auto path = request_directory_path(request_temporary_directory(row.tmpdir), id);
        EXPECT_EQ(path.native(), row.expected);
        // 54 is the 18-character fixed prefix plus the 36-character UUID text.
        EXPECT_EQ(path.filename().native().size(), 54u);
    }
}

// Root is refused before anything is bound, written or started.
TEST(AsRoot, NothingIsCreatedOrStarted) {
    // Runs only under root; as anyone else the test is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "checks the refusal of root";
    const testing::TempDir tmp;
    const testing::TempDir bin{0755};
    const testing::FakeElevation elevation{bin.path()};
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // Each step refuses root on its own: the request file, the helper launch, and below, the whole
    // start.
    EXPECT_EQ(create_request_file(core::as_bytes("{}")).error(), TunnelError::of(TunnelFailureKind::permission));
    EXPECT_EQ(launch_helper_task(elevation.program().string(), bin / "korvelant-network-helper", tmp / "r",
                                 core::CancelFlag{}).error(),
              TunnelError::of(TunnelFailureKind::permission));
    asio::thread_pool pool{1};
    auto setup = std::make_shared<TunnelClientSetup>();
    setup->executable_directory = bin.path();
    setup->pool = pool.get_executor();
    testing::run([&]() -> asio::awaitable<void> {
        auto started = co_await start_tunnel_session(setup, core::SecretString{"token"},
                                                     std::string{protocol::builtin_api_base_url()}, 90s, 60s, {});
        CO_ASSERT(!started.has_value());
        // The whole start fails at the gui_privilege stage.
        EXPECT_EQ(started.error(), TunnelError::of(TunnelFailureKind::permission, TunnelStage::gui_privilege));
    });
    // Joining the pool lets any blocking job finish before the directory and the fake tool are
    // checked.
    pool.join();
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    EXPECT_FALSE(elevation.ran());
}

}  // namespace
}  // namespace korvelant::runtime
