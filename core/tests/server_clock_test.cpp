#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "korvelant/core/server_clock.hpp"

namespace korvelant::core {
namespace {

using namespace std::chrono_literals;

UtcTime utc(int h, unsigned m, unsigned s, std::uint32_t ns = 0) {
    return *UtcTime::from_civil(1994, 11, 6, static_cast<unsigned>(h), m, s, ns);
}

class ServerClockTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> monotonic = std::make_shared<ManualClock>();
    ServerClock clock{monotonic};
};

TEST_F(ServerClockTest, FirstObservationChargesTheElapsedTimeToTheServer) {
    EXPECT_FALSE(clock.server_now());
    const auto start = monotonic->now();
    monotonic->advance(2s);
    ASSERT_TRUE(clock.observe_server_date("Sun, 06 Nov 1994 08:49:37 GMT", start));
    EXPECT_EQ(clock.server_now(), utc(8, 49, 39));
    ASSERT_TRUE(clock.stored());
    EXPECT_EQ(clock.stored()->at, monotonic->now());
    monotonic->advance(1s);
    EXPECT_EQ(clock.server_now(), utc(8, 49, 40));
    monotonic->advance(250ms);
    EXPECT_EQ(clock.server_now(), utc(8, 49, 40, 250'000'000));
}

TEST_F(ServerClockTest, NeverMovesBackwards) {
    ASSERT_TRUE(clock.observe_server_date("Sun, 06 Nov 1994 08:49:37 GMT", monotonic->now()));
    monotonic->advance(10s);  // projection: 08:49:47
    const auto first = clock.stored();

    // 5 s behind the projection, then exactly on it: both succeed and keep the stored pair.
    ASSERT_TRUE(clock.observe_server_date("Sun, 06 Nov 1994 08:49:42 GMT", monotonic->now()));
    EXPECT_EQ(clock.stored()->at, first->at);
    ASSERT_TRUE(clock.observe_server_date("Sun, 06 Nov 1994 08:49:47 GMT", monotonic->now()));
    EXPECT_EQ(clock.stored()->at, first->at);
    EXPECT_EQ(clock.server_now(), utc(8, 49, 47));

    // 5 s ahead replaces it at once.
    ASSERT_TRUE(clock.observe_server_date("Sun, 06 Nov 1994 08:49:52 GMT", monotonic->now()));
    EXPECT_EQ(clock.stored()->at, monotonic->now());
    EXPECT_EQ(clock.server_now(), utc(8, 49, 52));
}

TEST_F(ServerClockTest, RefusalsStoreNothing) {
    const auto start = monotonic->now();
    EXPECT_EQ(clock.observe_server_date("Sun, 06 Nov 1994 08:49:37 +2400", start).error(),
              ServerDateError::unparsable_date);
    EXPECT_EQ(clock.observe_server_date("Sun, 06 Nov 1994 08:49:37", start).error(),
              ServerDateError::unparsable_date);
    EXPECT_EQ(clock.observe_server_date("", start).error(), ServerDateError::unparsable_date);
    // An unreadable date is reported before a start instant in the future.
    EXPECT_EQ(clock.observe_server_date("nonsense", start + 1s).error(), ServerDateError::unparsable_date);
    EXPECT_EQ(clock.observe_server_date("Sun, 06 Nov 1994 08:49:37 GMT", start + 1ns).error(),
              ServerDateError::start_after_now);
    // The last representable second plus any elapsed time leaves the range.
    monotonic->advance(1s);
    EXPECT_EQ(clock.observe_server_date("31 Dec 9999 23:59:59 GMT", start).error(),
              ServerDateError::overflow);
    EXPECT_FALSE(clock.stored());
    EXPECT_FALSE(clock.server_now());
}

TEST(ServerClockProjection, RefusesAnInstantBeforeTheEstimate) {
    const ServerTimeEstimate estimate{std::chrono::steady_clock::time_point{10s}, utc(8, 0, 0)};
    EXPECT_FALSE(project_server_time(estimate, std::chrono::steady_clock::time_point{9s}));
    EXPECT_EQ(project_server_time(estimate, std::chrono::steady_clock::time_point{10s}), utc(8, 0, 0));
    EXPECT_EQ(project_server_time(estimate, std::chrono::steady_clock::time_point{70s}), utc(8, 1, 0));
}

// Observations racing each other on the real clock must all succeed: a stale reading of the clock
// taken outside the lock could otherwise find a newer pair in its future.
TEST(ServerClockConcurrency, ConcurrentObservationsAllSucceed) {
    ServerClock clock;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (!clock.observe_server_date("Sun, 06 Nov 1994 08:49:37 GMT", clock.monotonic_now())) ++failures;
                if (!clock.server_now()) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace korvelant::core
