#include "korvelant/helper/engine/engine_config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

namespace korvelant::helper {
namespace {

TEST(KeyMaterial, IsTheKeyAsBase64ThenHexThenThePassword) {
    std::array<std::uint8_t, 32> key{};
    std::iota(key.begin(), key.end(), std::uint8_t{0xE0});
    const auto values = key_material_from_bytes(key, "c2VjcmV0LXByb2JlLXBhc3N3b3JkLTI0Ynl0");
    ASSERT_EQ(values.size(), 3U);
    EXPECT_EQ(values[0].view(), "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8=");
    EXPECT_EQ(values[1].view(), "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    EXPECT_EQ(values[2].view(), "c2VjcmV0LXByb2JlLXBhc3N3b3JkLTI0Ynl0");
}

}  // namespace
}  // namespace korvelant::helper
