/*
 * Checks Base64 and hex both ways. Encoders, including the secret-holding variants, must produce
 * the exact canonical text, and decoders must take back only that text.
 */
#include "korvelant/core/encoding.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace korvelant::core {
namespace {

// Copies each character as one byte.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> one_to_32() {
    std::vector<std::uint8_t> out(32);
    // Fills 1, 2, ..., 32. Those 32 bytes are ten full groups of three plus two, so the text is 40
    // characters, then three more and one '='.
    std::iota(out.begin(), out.end(), std::uint8_t{1});
    return out;
}

TEST(Base64, EncodesAndDecodesCanonicalTexts) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string_view text;
    };
    // The 0xFB 0xFF 0xBF case splits into the sixes 62 63 62 63, the two non-alphanumeric symbols.
    const Case cases[] = {
        {{}, ""},
        {bytes_of("f"), "Zg=="},
        {bytes_of("fo"), "Zm8="},
        {bytes_of("foo"), "Zm9v"},
        {bytes_of("foob"), "Zm9vYg=="},
        {bytes_of("fooba"), "Zm9vYmE="},
        {bytes_of("foobar"), "Zm9vYmFy"},
        {{0xFB, 0xFF, 0xBF}, "+/+/"},
        {one_to_32(), "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_encode_secret(c.bytes).view(), c.text);
        const auto decoded = base64_decode(c.text);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(std::vector<std::uint8_t>(decoded->begin(), decoded->end()), c.bytes);
    }
}

TEST(Base64, RefusesEveryNonCanonicalText) {
    const std::string_view cases[] = {
        "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyB=",  // stray low bits before one '='
        "Zh==",                                          // stray low bits before '=='
        "Zm9",        "Zg",   "Zg=",  "Zm9vYg=",  // padding missing or short
        "Zm8==",      "Zg===",                      // too much padding
        "Zg==Zg==",   "Zg=a", "Z=9v", "====", "Z===",  // padding in the wrong place
        "Zm9-",       "Zm9_", "Zm9v\n", " Zm9v", "Zm 9", "Zm9\x80",  // outside the alphabet
    };
    for (const auto text : cases) {
        // Printed through PrintToString so that control and non-ASCII bytes show escaped in the
        // trace.
        SCOPED_TRACE(testing::PrintToString(std::string{text}));
        EXPECT_FALSE(base64_decode(text).has_value());
    }
}

TEST(Hex, WritesLowerCaseAndReadsEitherCase) {
    const std::vector<std::uint8_t> bytes{0x00, 0x09, 0xAB, 0xF0, 0xFF};
    EXPECT_EQ(hex_lower(bytes), "0009abf0ff");
    EXPECT_EQ(hex_lower_secret(bytes).view(), "0009abf0ff");
    EXPECT_EQ(hex_lower({}), "");
    EXPECT_EQ(hex_decode("0009abf0ff"), bytes);
    EXPECT_EQ(hex_decode("0009ABF0fF"), bytes);
    EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
    // Odd lengths, characters outside 0-9a-f in either case, spaces, a prefix and a sign are all
    // refused.
    for (const std::string_view bad : {"0", "abc", "0g", "g0", " 0", "0x00", "-1"}) {
        EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
    }
}

// The second argument is the exact length required. Upper case is refused here, although
// hex_decode takes it.
TEST(Hex, IsLowerHexChecksLengthAndAlphabet) {
    EXPECT_TRUE(is_lower_hex("0123456789abcdef", 16));
    EXPECT_TRUE(is_lower_hex("", 0));
    EXPECT_FALSE(is_lower_hex("0123456789abcdef", 15));
    EXPECT_FALSE(is_lower_hex("0123456789abcdeF", 16));
    EXPECT_FALSE(is_lower_hex("0123456789abcdeg", 16));
}

}  // namespace
}  // namespace korvelant::core
