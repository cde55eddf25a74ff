#include "korvelant/core/fatal.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace korvelant::core {
namespace {

TEST(FatalDeathTest, WritesTheMessageAndExitsWith101) {
    EXPECT_EXIT(fatal("x"), testing::ExitedWithCode(101), "^x\n$");
    // No atexit handler runs (nor anything else that could write after the message).
    EXPECT_EXIT(
        {
            std::atexit([] { std::fputs("atexit ran\n", stderr); });
            fatal("the system random source failed");
        },
        testing::ExitedWithCode(101), "^the system random source failed\n$");
}

}  // namespace
}  // namespace korvelant::core
