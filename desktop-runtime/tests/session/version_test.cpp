/*
 * Checks parse_version, which reads up to three dot-separated numbers from a version string, and
 * the ordering of its results, including version_lower, which answers false whenever either side
 * fails to parse.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "korvelant/runtime/session/version.hpp"

namespace {

using namespace korvelant::runtime;

// Missing minor and patch parts become 0, and each part may carry one leading plus. Text after a
// '-' or after the third number is dropped. A '+' suffix, empty parts, uppercase V, inner spaces
// and overflowing numbers are refused.
TEST(ParseVersion, ReadsThreeNumbersOrNothing) {
    struct Case {
        std::string_view text;
        std::optional<ParsedVersion> expected;
    };
    const Case cases[] = {
        {" v1.2 ", ParsedVersion{1, 2, 0}},
        {"vv3", ParsedVersion{3, 0, 0}},
        {"1.2.3-rc.1", ParsedVersion{1, 2, 3}},
        {"1.2.3.4", ParsedVersion{1, 2, 3}},
        {"1.2.3.x", ParsedVersion{1, 2, 3}},
        {"+1.0", ParsedVersion{1, 0, 0}},
        {"1.+2.+3", ParsedVersion{1, 2, 3}},
        {"\xE2\x80\x83v0.1.3\t", ParsedVersion{0, 1, 3}},
        {"1-2.3", ParsedVersion{1, 0, 0}},
        {"007.010", ParsedVersion{7, 10, 0}},
        {"18446744073709551615", ParsedVersion{18446744073709551615ULL, 0, 0}},
        {"1..2", std::nullopt},
        {"1.2.", std::nullopt},
        {"V1.0", std::nullopt},
        {"1.2.3+build", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"v", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"1.99999999999999999999", std::nullopt},
        {"++1", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"1.-", std::nullopt},
        {" v 1", std::nullopt},
        {"1 .2", std::nullopt},
        {"abc", std::nullopt},
        {"\xD9\xA1", std::nullopt},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A refused case passes only when parse_version answers nullopt, because an empty optional
        // equals only another empty one.
        EXPECT_EQ(parse_version(c.text), c.expected);
    }
}

TEST(ParseVersion, OrdersMajorThenMinorThenPatch) {
    EXPECT_LT(*parse_version("1.9.9"), *parse_version("2.0.0"));
    // The parts compare as numbers, so 2 is below 10 here even though "10" sorts first as text.
    EXPECT_LT(*parse_version("1.2.9"), *parse_version("1.10.0"));
    // The dropped "-beta" suffix and the filled-in patch make both sides {1, 2, 0}.
    EXPECT_EQ(*parse_version("v1.2"), *parse_version("1.2.0-beta"));
    EXPECT_TRUE(version_lower("0.1.3", "0.1.10"));
    EXPECT_FALSE(version_lower("0.1.3", "0.1.3"));
    // An unparseable side makes version_lower false in either position, so it can never claim an
    // upgrade.
    EXPECT_FALSE(version_lower("0.1.3", "abc"));
    EXPECT_FALSE(version_lower("abc", "9.9.9"));
}

}  // namespace
