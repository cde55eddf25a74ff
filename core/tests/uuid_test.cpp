/*
 * Checks how Uuid reads text, writes text and makes version 4 values. parse accepts the
 * hyphenated, plain 32-digit, braced and urn:uuid: forms in either case. Each accepted form yields
 * the same 16 bytes and writes back as lower-case hyphenated text. Malformed texts give an empty
 * optional, and make_v4 values carry the version and variant bits and read back equal.
 */
#include "korvelant/core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvelant::core {
namespace {

constexpr std::string_view k_text = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// The bytes are k_text's hex digits taken in pairs: "0f1e..." gives 0x0f, 0x1e and so on.
constexpr Uuid::Bytes k_bytes{0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                              0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

TEST(Uuid, ParsesEveryTextFormInEitherCase) {
    const std::string_view forms[] = {
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
        "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
        "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
        "0F1E2D3C4B5A69788796A5B4C3D2E1f0",
        "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
        "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
        "urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
        "URN:UUID:0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
    };
    for (const auto text : forms) {
        SCOPED_TRACE(text);
        const auto uuid = Uuid::parse(text);
        ASSERT_TRUE(uuid.has_value());
        EXPECT_EQ(uuid->bytes(), k_bytes);
        // Whatever the input form or case, the output is always the lower-case hyphenated form.
        EXPECT_EQ(uuid->to_string(), k_text);
    }
    // Version and variant bits are not checked.
    EXPECT_TRUE(Uuid::parse("ffffffff-ffff-ffff-ffff-ffffffffffff"));
    // The all-zero text parses to a value that reports itself as nil.
    EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
}

TEST(Uuid, RefusesMalformedTexts) {
    const std::string_view cases[] = {
        "",
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f",     // one digit short
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00",   // one digit long
        "0f1e2d3c4b5a-6978-8796-a5b4c3d2e1f0-",    // hyphens misplaced
        "0f1e2d3c-4b5a-6978-8796_a5b4c3d2e1f0",
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0",    // not hex
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1+0",
        "0f1e2d3c-+b5a-6978-8796-a5b4c3d2e1f0",
        "0f1e2d3c4b5a69788796a5b4c3d2e1fz",
        "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",    // braces unbalanced
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
        "(0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0)",
        "{0f1e2d3c4b5a69788796a5b4c3d2e1f0}",      // braces need the hyphenated form
        "urn:uuid:0f1e2d3c4b5a69788796a5b4c3d2e1f0",
        "urn:uuid:{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
        "urn:uuie:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
        " 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
    };
    for (const auto text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Uuid::parse(text).has_value());
    }
}

TEST(Uuid, MakeV4SetsVersionAndVariantBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const Uuid uuid = Uuid::make_v4();
        // The high nibble of byte 6 holds the version; the top two bits of byte 8 hold the
        // variant, 0b10.
        EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes()[8] >> 6, 0b10);
        const std::string text = uuid.to_string();
        // Index 14 is 8 digits, a hyphen, 4 digits and a hyphen in, so it is the digit for byte
        // 6's high nibble.
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(Uuid::parse(text), uuid);
        seen.insert(text);
    }
    // A repeated value among the 64 would leave the set smaller.
    EXPECT_EQ(seen.size(), 64U);
}

}  // namespace
}  // namespace korvelant::core
