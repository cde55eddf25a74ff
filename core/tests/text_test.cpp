/*
 * Table-driven checks of the text helpers: UTF-8 validation, trimming of Unicode white space, the
 * blank test, and ASCII-only case folding and comparison. Each row names itself through
 * SCOPED_TRACE, so a failing row is identified and the loop still runs the remaining rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "korvelant/core/text.hpp"

namespace {

using namespace korvelant::core;

// The valid rows cover sequences of one to four bytes. The refused rows are overlong forms, a
// surrogate, a code point past the Unicode limit, and sequences that are cut off or stand alone.
TEST(Utf8, AcceptsOnlyWellFormedText) {
    struct Case {
        std::string_view name;
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "https://a.example", true},
        {"two, three and four bytes", "\xC3\xA7\xE2\x80\x83\xF0\x9F\x98\x80", true},
        {"lone continuation", "\x80", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"truncated at end", "ab\xE2\x80", false},
        {"latin-1 byte", "caf\xE9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    }
}

// Only white space at the two ends is removed; a space between words stays. The zero width row
// shows that a character outside the white space set is kept. The last row shows that trimming
// from either side stops at an invalid byte instead of skipping it.
TEST(UnicodeSpace, TrimsBothEndsOnly) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"nothing to trim", "a b", "a b"},
        {"ascii around", " \t\r\na b\x0B\x0C ", "a b"},
        {"no-break and em spaces", "\xC2\xA0x\xE2\x80\x83", "x"},
        {"ideographic space", "\xE3\x80\x80x\xE3\x80\x80", "x"},
        {"next line U+0085", "\xC2\x85x", "x"},
        {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {"only blanks", " \xE2\x80\xA8 ", ""},
        {"invalid byte stops trimming", " \xFF ", "\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_unicode_space(c.text), c.trimmed);
    }
    // The empty text counts as blank, and so do texts made only of white space such as a thin
    // space and a tab. Any other character, here the slash, makes the text not blank.
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank("\xE2\x80\x89\t"));
    EXPECT_FALSE(is_blank(" / "));
}

TEST(AsciiCase, FoldsOnlyTheAsciiLetters) {
    EXPECT_EQ(ascii_lower("Content-Length: HTTPS://Example.COM"), "content-length: https://example.com");
    // Bytes above 0x7F and the characters next to the letter ranges stay as they are.
    EXPECT_EQ(ascii_lower("@[`{\xC3\x89\xC4\xB0"), "@[`{\xC3\x89\xC4\xB0");
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"Transfer-Encoding", "transfer-encoding", true},
        {"GMT", "gmt", true},
        {"", "", true},
        {"urn:uuid:", "URN:UUID:", true},
        {"host", "hosts", false},
        {"@", "`", false},          // 0x40 and 0x60 differ by the case bit but are not letters
        {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false},  // no folding beyond ASCII
    };
    // Every pair is compared in both orders, so the answer must not depend on which side holds
    // which text.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.a} + " / " + std::string{c.b});
        EXPECT_EQ(equals_ignoring_case(c.a, c.b), c.equal);
        EXPECT_EQ(equals_ignoring_case(c.b, c.a), c.equal);
    }
}

}  // namespace
