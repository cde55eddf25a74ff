/*
 * Table-driven tests pin down the pure parsers behind the process scan: parse_proc_stat reads the
 * state and start time from a stat line, and split_cmdline turns raw cmdline bytes into arguments.
 * has_type_argument and pac_url_from_cmdline then inspect those arguments, and executable_name
 * reduces an exe link target to its last component. Each test runs a list of named cases under
 * SCOPED_TRACE, so a failure names its case. The stat_line and bytes helpers build the inputs, and
 * no file or process is touched.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvelant/runtime/platform/process_scan.hpp"

namespace korvelant::runtime {
namespace {

// A stat line: pid, command name, then the fields from the state on, with the start time at field
// 22 (piece 19 after the name) and `count` pieces in all.
std::string stat_line(std::string_view comm, std::string_view state, std::string_view start,
                      std::string_view sep = " ", int count = 50) {
    // The pid is fixed at 4242 and the name is wrapped as given, so names holding ')' or a line
    // feed reach the parser unchanged.
    std::string line = "4242 (" + std::string(comm) + ")";
    for (int i = 0; i < count; ++i) {
        line += sep;
        // Piece 0 is the state and piece 19 the start time, and every other piece is its own
        // index. For example, count 20 gives pieces 0 through 19, the shortest line that still
        // holds the start time, while count 19 drops it.
        line += i == 0 ? std::string(state) : i == 19 ? std::string(start) : std::to_string(i);
    }
    // A real stat file ends in a line feed, so the parser must accept one after the last field.
    return line + "\n";
}

// The name ends at the last ')' in the line, so a name like "a) R 1 2 (b) c" does not shift the
// fields. The start time must be decimal digits with at most one leading '+', and it must fit in
// 64 bits: UINT64_MAX parses and one more does not.
TEST(ProcStat, ReadsStateAndStartTimeAfterTheLastParenthesis) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<ProcStat> expected;
    };
    // The separator cases show what splits fields: space, tab, vertical tab and Unicode spaces
    // such as U+00A0, U+2003 and U+3000. U+200B does not split fields, so a line joined by it is
    // read as too few pieces.
    const Case cases[] = {
        {"plain", stat_line("Discord", "S", "5678"), ProcStat{U'S', 5678}},
        {"name with ) and words", stat_line("a) R 1 2 (b) c", "Z", "77"), ProcStat{U'Z', 77}},
        {"name with a line feed", stat_line("x\ny", "R", "9"), ProcStat{U'R', 9}},
        {"one plus sign", stat_line("d", "S", "+42"), ProcStat{U'S', 42}},
        {"two plus signs", stat_line("d", "S", "++42"), std::nullopt},
        {"minus sign", stat_line("d", "S", "-1"), std::nullopt},
        {"largest value", stat_line("d", "S", "18446744073709551615"), ProcStat{U'S', UINT64_MAX}},
        {"one past the largest", stat_line("d", "S", "18446744073709551616"), std::nullopt},
        {"trailing letter", stat_line("d", "S", "12a"), std::nullopt},
        {"exactly twenty pieces", stat_line("d", "S", "5", " ", 20), ProcStat{U'S', 5}},
        {"nineteen pieces", stat_line("d", "S", "5", " ", 19), std::nullopt},
        {"no closing parenthesis", "4242 (Discord S 1 2 3", std::nullopt},
        {"tabs and runs of spaces", stat_line("d", "S", "31", " \t  "), ProcStat{U'S', 31}},
        {"vertical tab", stat_line("d", "S", "31", "\v"), ProcStat{U'S', 31}},
        {"no-break space", stat_line("d", "S", "31", "\u00a0"), ProcStat{U'S', 31}},
        {"em space", stat_line("d", "S", "31", "\u2003"), ProcStat{U'S', 31}},
        {"ideographic space", stat_line("d", "S", "31", "\u3000"), ProcStat{U'S', 31}},
        {"zero width space is no separator", stat_line("d", "S", "31", "\u200b"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing optionals checks that failing cases fail, and that passing cases give both
        // fields of ProcStat.
        EXPECT_EQ(parse_proc_stat(c.text), c.expected);
    }
}

// Copies the text byte for byte, embedded NULs included, because split_cmdline takes the raw file
// contents.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// When more than one non-empty NUL-separated piece remains, the pieces are the arguments as they
// are. When only one remains, it is split again like a shell word list, with single quotes, double
// quotes with backslash escapes, and Unicode white space as separators. Invalid UTF-8 becomes
// U+FFFD in both modes.
TEST(Cmdline, SplitsAtNulAndSplitsOneStringAgainByItsOwnRules) {
    struct Case {
        std::string name;
        std::string raw;
        std::vector<std::string> expected;
    };
    using V = std::vector<std::string>;
    // Literals with embedded NULs pass an explicit length, since the const char* constructor would
    // stop at the first NUL. For example, "Discord\0--a\0b c\0" is 7+1+3+1+3+1 = 16 bytes.
    const Case cases[] = {
        {"empty file", "", V{}},
        {"arguments", std::string("Discord\0--a\0b c\0", 16), V{"Discord", "--a", "b c"}},
        {"empty pieces dropped", std::string("Discord\0\0--a\0\0", 14), V{"Discord", "--a"}},
        {"two pieces are not split again", std::string("a b\0c 'd'\0", 10), V{"a b", "c 'd'"}},
        {"invalid UTF-8 replaced", std::string("Disc\xfford\0x\0", 10), V{"Disc\uFFFDord", "x"}},
        {"one string, single quotes", "Discord --proxy-pac-url 'a b' --x",
         V{"Discord", "--proxy-pac-url", "a b", "--x"}},
        {"one string without spaces", std::string("Discord\0", 8), V{"Discord"}},
        {"double quotes with escapes", R"(a "b \" c" d\ e)", V{"a", "b \" c", "d e"}},
        {"backslash literal inside single quotes", R"('a\b')", V{"a\\b"}},
        {"empty quotes give an empty word", "a '' \"\" b", V{"a", "", "", "b"}},
        {"quotes join with their word", "x'y z'w", V{"xy zw"}},
        {"open quote at the end", "a 'b c", V{"a", "b c"}},
        {"final backslash begins a word", "a \\", V{"a", ""}},
        {"final backslash inside double quotes", "a \"b\\", V{"a", "b"}},
        {"runs of white space", "  a \t\n b  ", V{"a", "b"}},
        {"unicode white space separates", "a\u00a0b\u2029c", V{"a", "b", "c"}},
        {"escaped space is kept", "a\\ b", V{"a b"}},
        {"invalid UTF-8 in one string", "a\xc3 b", V{"a\uFFFD", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto raw = bytes(c.raw);
        // An unclosed quote ends its word at the end of input instead of failing, and a final
        // backslash outside quotes still yields an empty word.
        EXPECT_EQ(split_cmdline(raw), c.expected);
    }
}

// Only an argument that is exactly "--type" or starts with "--type=" marks a child process. Near
// misses such as "--typeface", "--types=x", a single dash or a leading prefix do not. Each case's
// last argument is its trace label.
TEST(Cmdline, TypeArgumentMarksChildProcesses) {
    struct Case {
        std::vector<std::string> args;
        bool expected;
    };
    const Case cases[] = {
        {{"Discord"}, false},
        {{"Discord", "--type=renderer"}, true},
        {{"Discord", "--type"}, true},
        {{"Discord", "--type="}, true},
        {{"Discord", "--typeface"}, false},
        {{"Discord", "--types=x"}, false},
        {{"Discord", "-type=gpu"}, false},
        {{"Discord", "x--type=gpu"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(has_type_argument(c.args), c.expected);
    }
}

// The option is read as "--proxy-pac-url=value" or as "--proxy-pac-url" followed by the next
// argument, and the last occurrence decides. A separate form with nothing after it adds no value
// but keeps an earlier one, and an argument taken as a value is never read as an option.
TEST(Cmdline, LastProxyPacUrlWinsInBothForms) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"none", {"Discord", "--x"}, std::nullopt},
        {"joined", {"Discord", "--proxy-pac-url=http://p/a.pac"}, "http://p/a.pac"},
        {"joined and empty", {"Discord", "--proxy-pac-url="}, ""},
        {"separate", {"Discord", "--proxy-pac-url", "data:x"}, "data:x"},
        {"last of two joined", {"Discord", "--proxy-pac-url=one", "--proxy-pac-url=two"}, "two"},
        {"separate then joined", {"Discord", "--proxy-pac-url", "one", "--proxy-pac-url=two"}, "two"},
        {"lone final option gives nothing new", {"Discord", "--proxy-pac-url"}, std::nullopt},
        {"lone final option keeps an earlier one", {"Discord", "--proxy-pac-url=one", "--proxy-pac-url"}, "one"},
        {"consumed value is not examined",
         {"Discord", "--proxy-pac-url", "--proxy-pac-url=inner"}, "--proxy-pac-url=inner"},
        {"prefix only", {"Discord", "--proxy-pac-urls=x"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pac_url_from_cmdline(c.args), c.expected);
    }
}

// Trailing slashes, doubled slashes and a final "." leave the last name unchanged, and exactly one
// " (deleted)" suffix is removed. A result that is empty or ".." gives nullopt, and invalid UTF-8
// is replaced by U+FFFD.
TEST(ExecutableName, TakesTheLastComponentWithoutOneDeletedSuffix) {
    struct Case {
        std::string target;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/opt/discord/Discord", "Discord"},
        {"/opt/discord/Discord (deleted)", "Discord"},
        {"/opt/discord/Discord (deleted) (deleted)", "Discord (deleted)"},
        {"/opt/discord/Discord/", "Discord"},
        {"/opt/discord/Discord/.", "Discord"},
        {"/opt/discord//Discord", "Discord"},
        {"/opt/discord/Discord/..", std::nullopt},
        {"/", std::nullopt},
        // Found by fuzz_proc: the suffix alone left an empty name.
        {" (deleted)", std::nullopt},
        {"/opt/.. (deleted)", std::nullopt},
        {"/opt/. (deleted)", std::nullopt},
        {"Discord", "Discord"},
        {"/usr/bin/disc\xfford", "disc\uFFFDord"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(executable_name(c.target), c.expected);
    }
}

}  // namespace
}  // namespace korvelant::runtime
