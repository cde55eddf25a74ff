/*
 * Exercises the JSON layer end to end. parse builds a Value tree that records token kinds,
 * repeated keys and the byte offset just past each value, and describe turns an error offset into
 * line and column text. Typed getters, FieldSet and the shared field readers pull checked values
 * out of that tree, while Writer and write_sorted go the other way. Several tests feed writer
 * output back into parse to prove it reads back. Error messages are compared as exact strings, so
 * their wording is part of what is tested.
 */
#include "korvelant/core/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace korvelant::core::json {
namespace {

// Records a non-fatal failure and returns a default Value, so later expectations still run and
// fail on their own instead of stopping the whole test.
Value parsed(std::string_view text) {
    auto value = parse(text);
    if (!value) {
        ADD_FAILURE() << "could not parse " << text << ": " << describe(value.error(), text);
        return {};
    }
    return std::move(*value);
}

// Yields the literal "(parsed)" on success, so a case that wrongly parses shows up as a mismatch
// in the suffix check rather than as a call to error() on a value.
std::string error_text(std::string_view text) {
    const auto value = parse(text);
    return value ? "(parsed)" : describe(value.error(), text);
}

// Wraps inner in depth copies of open and close; for example, nested(2, "[", "1", "]") gives
// "[[1]]". An empty close, as in the stack test below, yields a text that never balances.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += inner;
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
}

// The repeated key "a" is kept as its own entry, so keys and items run in parallel with three
// entries each. Mixed whitespace around colons and commas is accepted.
TEST(JsonParse, BuildsTheTreeWithRepeatsTokenKindsAndEnds) {
    const std::string_view text =
        R"({"a": [1, -2, 3.5e0, "x\u00e9\ud83d\ude00"], "a" : null,"b":true })";
    const Value root = parsed(text);
    ASSERT_EQ(root.type, Type::object);
    ASSERT_EQ(root.keys.size(), 3U);
    EXPECT_EQ(root.keys[0].view(), "a");
    EXPECT_EQ(root.keys[1].view(), "a");
    EXPECT_EQ(root.keys[2].view(), "b");
    // The root ends at the full size because the closing brace is the last byte.
    EXPECT_EQ(root.end, text.size());

    const Value& array = root.items[0];
    ASSERT_EQ(array.type, Type::array);
    ASSERT_EQ(array.items.size(), 4U);
    EXPECT_EQ(array.items[0].type, Type::unsigned_integer);
    EXPECT_EQ(array.items[0].unsigned_integer, 1U);
    EXPECT_EQ(array.items[1].type, Type::integer);
    EXPECT_EQ(array.items[1].integer, -2);
    EXPECT_EQ(array.items[2].type, Type::floating);
    EXPECT_EQ(array.items[2].text.view(), "3.5e0");
    EXPECT_EQ(array.items[3].type, Type::string);
    EXPECT_EQ(array.items[3].text.view(), "x\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(root.items[1].type, Type::null);
    EXPECT_EQ(root.items[2].type, Type::boolean);
    EXPECT_TRUE(root.items[2].boolean);

    // Each value ends just past its last byte, whatever follows it.
    const std::size_t ends[] = {array.items[0].end, array.items[1].end, array.items[2].end, array.items[3].end,
                                array.end, root.items[1].end, root.items[2].end};
    // Traced from the text: the opening brace, quoted key, colon, space and bracket fill offsets 0
    // to 6, so 1 sits at 7 and ends at 8. Then -2 takes 10 and 11 and ends at 12, and 3.5e0 takes
    // 14 to 18 and ends at 19.
    EXPECT_EQ(std::vector<std::size_t>(std::begin(ends), std::end(ends)),
              (std::vector<std::size_t>{8, 12, 19, 42, 43, 55, 64}));
    // Trailing whitespace is accepted but not counted, so the leading space moves the end to 3
    // while the CRLF after it does not.
    EXPECT_EQ(parsed(" 42\r\n").end, 3U);
    EXPECT_EQ(parsed("42").end, 2U);
}

TEST(JsonParse, AcceptsOneValueWithOnlyJsonWhitespaceAround) {
    // Covers each of the four JSON whitespace bytes on both sides, the empty string literal,
    // negative zero and nested empty containers.
    for (const std::string_view text : {"null", " \t\r\n true \t\r\n", "[]", "{}", "\"\"", "-0", "[{}, [[]]]"}) {
        EXPECT_TRUE(parse(text).has_value()) << text;
    }
}

TEST(JsonParse, RefusesEverythingElse) {
    using namespace std::string_view_literals;
    // The sv suffix keeps embedded NUL bytes in the view; built from a plain literal, the view
    // would stop at the NUL and the text would parse.
    const std::string_view cases[] = {
        "", " ", "\xEF\xBB\xBFnull", "\xEF\xBB\xBF{}",         // nothing, or a byte-order mark
        "null null", "1 2", "{} x", "[]]", "1,", "null\x00"sv, "{}\x00{}"sv, "true \x00"sv,  // more than one value
        "\vnull", "\fnull", "null\xC2\xA0",                    // not JSON whitespace
        "[1,]", "{\"a\":1,}", "{\"a\"}", "{a:1}", "{'a':1}", "nul", "True", "[",  // syntax
        "01", "1.", ".5", "+1", "-", "1e", "NaN", "Infinity", "0x10",          // numbers
        "/* c */ 1", "1 // c",                                                 // comments
        "\"a\x01\"", "\"a\x00b\""sv, "\"\\x\"", "\"\\u12\"", "\"a",                            // strings
        "\"\x80\"", "\"\xC3\"", "\"\xC0\xAF\"", "\"\xE0\x80\xAF\"", "\"\xF4\x90\x80\x80\"",  // bad UTF-8
        "\"\xED\xA0\x80\"", "\"\xFF\"", "[\x80]",
        "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\ude00\\ud83d\"", "\"\\ud800x\"",  // surrogates
    };
    for (const auto text : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string{text}));
        const auto value = parse(text);
        // Every refusal must fail, carry a non-empty message, and give an offset no greater than
        // the text size, so an error at end of input may point just past the last byte.
        ASSERT_FALSE(value.has_value());
        EXPECT_FALSE(value.error().message.empty());
        EXPECT_LE(value.error().offset, text.size());
    }
}

// The default limit lets 128 levels through and stops the 129th, both for arrays and for objects
// whose member values form the next level.
TEST(JsonParse, LimitsNestingTo128) {
    for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
        EXPECT_TRUE(parse(nested(128, open, "1", close)).has_value()) << open;
        const std::string too_deep = nested(129, open, "1", close);
        const auto refused = parse(too_deep);
        ASSERT_FALSE(refused.has_value()) << open;
        // The refusal must name the limit in its message, not merely fail.
        EXPECT_NE(refused.error().message.find("recursion limit"), std::string::npos);
    }
    // The second argument replaces the default: "[[1]]" has two levels, so a limit of 2 accepts it
    // and a limit of 1 refuses it.
    EXPECT_TRUE(parse("[[1]]", 2).has_value());
    EXPECT_FALSE(parse("[[1]]", 1).has_value());
    // A deep text that is also broken is refused either way, without running out of stack.
    EXPECT_FALSE(parse(nested(100'000, "[", "", "")).has_value());
}

TEST(JsonDescribe, CountsLinesFromOneAndColumnsInBytes) {
    struct Case {
        std::string_view text;
        std::string_view where;
    };
    const Case cases[] = {
        {"x", "line 1 column 1"},          {"[1,]", "line 1 column 4"},
        {"[1", "line 1 column 2"},         {"[\n  1,\n  ]", "line 3 column 3"},
        {"{\"a\": 1}\n  x", "line 2 column 3"}, {"\"\\ud800\"", "line 1 column 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string{c.text}));
        const std::string text = error_text(c.text);
        // Only the suffix is compared, which leaves the wording before " at " free.
        EXPECT_TRUE(text.ends_with(std::string{" at "} + std::string{c.where})) << text;
    }
    // A type error points just past the offending value.
    const std::string_view text = "{\n  \"a\": true\n}";
    const Value root = parsed(text);
    // The getter error is built from the parsed value rather than from the parser, so describe
    // also locates type errors found after parsing.
    EXPECT_EQ(describe(get<std::uint32_t>(root.items[0], "u32").error(), text),
              "invalid type: boolean `true`, expected u32 at line 2 column 11");
}

TEST(JsonGetters, ReadIntegersByTokenKindAndRange) {
    struct Case {
        std::string_view text;
        std::string_view u32;  // the value, or the error text
        std::string_view u64;
        std::string_view i64;
    };
    // Each row gives the text, then what the u32, u64 and i64 reads return: the number or the
    // exact error. Non-negative integers that fit in 64 bits read as unsigned and negatives as
    // signed. Anything with a fraction or exponent, or above the u64 maximum or below the i64
    // minimum, becomes a floating point token that no integer getter accepts. For example,
    // 18446744073709551615 fits u64 but not i64, while one more becomes floating point.
    const Case cases[] = {
        {"0", "0", "0", "0"},
        {"-0", "0", "0", "0"},
        {"4294967295", "4294967295", "4294967295", "4294967295"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32", "4294967296", "4294967296"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32",
         "18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64"},
        {"18446744073709551616", "invalid type: floating point `18446744073709551616`, expected u32",
         "invalid type: floating point `18446744073709551616`, expected u64",
         "invalid type: floating point `18446744073709551616`, expected i64"},
        {"-1", "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u64", "-1"},
        {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u32",
         "invalid value: integer `-9223372036854775808`, expected u64", "-9223372036854775808"},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected u32",
         "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {"-9223372036854775809", "invalid type: floating point `-9223372036854775809`, expected u32",
         "invalid type: floating point `-9223372036854775809`, expected u64",
         "invalid type: floating point `-9223372036854775809`, expected i64"},
        {"1.0", "invalid type: floating point `1.0`, expected u32",
         "invalid type: floating point `1.0`, expected u64", "invalid type: floating point `1.0`, expected i64"},
        {"1e2", "invalid type: floating point `1e2`, expected u32",
         "invalid type: floating point `1e2`, expected u64", "invalid type: floating point `1e2`, expected i64"},
        {"\"1\"", "invalid type: string \"1\", expected u32", "invalid type: string \"1\", expected u64",
         "invalid type: string \"1\", expected i64"},
        {"null", "invalid type: null, expected u32", "invalid type: null, expected u64",
         "invalid type: null, expected i64"},
    };
    // Prints the number on success and the error message otherwise, so one string column covers
    // both outcomes.
    const auto show = [](const auto& result) {
        return result ? std::to_string(*result) : result.error().message;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Value value = parsed(c.text);
        EXPECT_EQ(show(get<std::uint32_t>(value, "u32")), c.u32);
        EXPECT_EQ(show(get<std::uint64_t>(value, "u64")), c.u64);
        EXPECT_EQ(show(get_i64(value)), c.i64);
    }
    // Narrow targets check their own range: 255 fits u8 and 256 does not.
    EXPECT_EQ(show(get<std::uint8_t>(parsed("255"), "u8")), "255");
    EXPECT_FALSE(get<std::uint8_t>(parsed("256"), "u8").has_value());
}

TEST(JsonGetters, ReadOtherTypesAndNameWhatTheyFound) {
    // Items by index: a boolean, a string, an empty array, an empty object, a float, a timestamp
    // with a +01:00 offset, and a timestamp naming a day its month does not have.
    Value value = parsed(R"([true, "secret", [], {}, 1.5, "2024-01-01T01:00:00+01:00", "2024-02-30T00:00:00Z"])");
    auto& items = value.items;
    EXPECT_EQ(get_bool(items[0]), true);
    EXPECT_EQ(get_bool(items[1]).error().message, "invalid type: string \"secret\", expected a boolean");
    EXPECT_EQ(get_string(items[1]), "secret");
    // The optional second argument replaces the default expectation text in the error.
    EXPECT_EQ(get_string(items[0], "a name").error().message, "invalid type: boolean `true`, expected a name");
    // Containers are named sequence and map without their contents, while scalars quote their
    // value.
    EXPECT_EQ(get_string(items[2]).error().message, "invalid type: sequence, expected a string");
    EXPECT_EQ(get_string(items[3]).error().message, "invalid type: map, expected a string");
    EXPECT_EQ(get_string(items[4]).error().message, "invalid type: floating point `1.5`, expected a string");
    EXPECT_EQ(unexpected_text(parsed("false")), "boolean `false`");

    // take_secret_string moves the text out, leaving the source string empty, and refuses
    // non-string values.
    const auto secret = take_secret_string(items[1]);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(secret->view(), "secret");
    EXPECT_TRUE(items[1].text.empty());
    EXPECT_FALSE(take_secret_string(items[0]).has_value());

    // The offset timestamp equals the UTC form one hour earlier in wall time, so results compare
    // as instants.
    EXPECT_EQ(get_rfc3339(items[5]), *parse_rfc3339("2024-01-01T00:00:00Z"));
    // A well-formed string naming a day that does not exist is refused with its own message,
    // unlike the type error below.
    EXPECT_EQ(get_rfc3339(items[6]).error().message, "invalid RFC 3339 date-time");
    EXPECT_EQ(get_rfc3339(items[0]).error().message,
              "invalid type: boolean `true`, expected an RFC 3339 format string");
    EXPECT_TRUE(is_null(parsed("null")));
}

// Reads {"a": u32, "b": string} with the given policy; "a: 1, b: x" on success, else the error.
std::string read_record(std::string_view text, UnknownKeys policy) {
    Value value = parsed(text);
    // The index passed to the callback follows the order of names here, so index 0 is "a" and
    // index 1 is "b".
    FieldSet fields{"struct Record", {"a", "b"}, policy};
    std::string seen;
    auto result = fields.read(value, [&](std::size_t index, Value& field) -> std::expected<void, Error> {
        if (index == 0) {
            auto a = get<std::uint32_t>(field, "u32");
            if (!a) return std::unexpected(a.error());
            seen += "a: " + std::to_string(*a);
        } else {
            auto b = get_string(field);
            if (!b) return std::unexpected(b.error());
            // The separator depends only on whether anything was seen yet, so reading b before a
            // gives "b: xa: 1", with no separator before a.
            seen += (seen.empty() ? "b: " : ", b: ") + std::string{*b};
        }
        return {};
    });
    // read only handles keys that are present; a missing field surfaces only through require_all,
    // after a successful read.
    if (result) result = fields.require_all();
    return result ? seen : result.error().message;
}

TEST(JsonFieldSet, AppliesTheUnknownKeyPolicyAndRefusesRepeatedFields) {
    struct Case {
        std::string_view text;
        std::string_view reject;
        std::string_view skip;
        std::string_view skip_once;
    };
    // Each row gives the outcome under reject, skip and skip_once. reject stops at the first
    // unknown key. skip ignores unknown keys and their values entirely, even an inner object with
    // a repeated key. skip_once allows each unknown key once, so three "c" keys fail while
    // distinct c, d and e pass. A repeated known field fails under every policy. Errors come in
    // document order, so an unknown c before a repeated b reports c under reject.
    const Case cases[] = {
        {R"({"a": 1, "b": "x"})", "a: 1, b: x", "a: 1, b: x", "a: 1, b: x"},
        {R"({"b": "x", "a": 1})", "b: xa: 1", "b: xa: 1", "b: xa: 1"},
        {R"({"c": 1, "a": 1, "c": {"d": 1, "d": 2}, "b": "x", "c": [1]})",
         "unknown field `c`, expected `a` or `b`", "a: 1, b: x", "duplicate field `c`"},
        {R"({"c": 1, "a": 1, "d": {"d": 1, "d": 2}, "b": "x", "e": [1]})",
         "unknown field `c`, expected `a` or `b`", "a: 1, b: x", "a: 1, b: x"},
        {R"({"a": 1, "a": 2, "b": "x"})", "duplicate field `a`", "duplicate field `a`", "duplicate field `a`"},
        {R"({"a": 1, "c": 0, "b": "x", "b": "y"})", "unknown field `c`, expected `a` or `b`",
         "duplicate field `b`", "duplicate field `b`"},
        {R"({"a": 1})", "missing field `b`", "missing field `b`", "missing field `b`"},
        {R"({"a": -1, "b": "x"})", "invalid value: integer `-1`, expected u32",
         "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32"},
        {R"({"a": 1, "b": null})", "invalid type: null, expected a string", "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {R"(["a", 1])", "invalid type: sequence, expected struct Record",
         "invalid type: sequence, expected struct Record", "invalid type: sequence, expected struct Record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_record(c.text, UnknownKeys::reject), c.reject);
        EXPECT_EQ(read_record(c.text, UnknownKeys::skip), c.skip);
        EXPECT_EQ(read_record(c.text, UnknownKeys::skip_once), c.skip_once);
    }
}

TEST(JsonFieldSet, StopsAtTheFirstFieldErrorAndTracksWhatCame) {
    Value value = parsed(R"({"b": 1, "a": 2})");
    // Three names are declared, but only b and a are present in the text.
    FieldSet fields{"struct Record", {"a", "b", "c"}, UnknownKeys::reject};
    int calls = 0;
    // The callback fails on its first call, which is for "b" because calls follow document order.
    const auto result = fields.read(value, [&](std::size_t, Value&) -> std::expected<void, Error> {
        ++calls;
        return std::unexpected(Error{"stop", 0});
    });
    EXPECT_EQ(result.error().message, "stop");
    EXPECT_EQ(calls, 1);
    // b counts as seen although its callback failed, while a was never reached.
    EXPECT_TRUE(fields.seen(1));
    EXPECT_FALSE(fields.seen(0));
    // require checks one index and names that field in its error.
    EXPECT_EQ(fields.require(2).error().message, "missing field `c`");

    Value unknown = parsed(R"({"d": 1})");
    FieldSet three{"struct Record", {"a", "b", "c"}, UnknownKeys::reject};
    // With three names, the unknown field error lists them as "one of", while two names read as
    // "`a` or `b`".
    EXPECT_EQ(three.read(unknown, [](std::size_t, Value&) { return std::expected<void, Error>{}; })
                  .error()
                  .message,
              "unknown field `d`, expected one of `a`, `b`, `c`");
}

// A record read with the shared field readers, one line per field, as the record readers do.
struct Shared {
    // Left empty when the key is absent or null, and printed as "none".
    std::optional<Uuid> id;
    std::uint16_t port = 0;
    std::optional<std::string> name;
    SecretString token;
    std::size_t kind = 9;
};

std::string read_shared(std::string_view text) {
    enum class Kind : std::size_t { first, second };
    constexpr std::array<std::string_view, 2> kinds{"first", "second"};
    Value value = parsed(text);
    // Only port and token are required, through require({1, 3}); id, name and kind may be missing.
    FieldSet fields{"struct Shared", {"id", "port", "name", "token", "kind"}, UnknownKeys::reject};
    Shared out;
    Kind kind = Kind::first;
    // put hands back the reader's result as a Step; on success the target holds the value read, as
    // the printed outcomes show.
    auto walked = fields.read(value, [&](std::size_t i, Value& v) -> Step {
        switch (i) {
            // optional wraps a reader so that a null value leaves the field empty instead of
            // failing, as the null id and name cases show.
            case 0: return put(out.id, optional(v, read_uuid));
            case 1: return put(out.port, read_uint<std::uint16_t>(v));
            case 2: return put(out.name, optional(v, read_string));
            case 3: return put(out.token, read_secret(v));
            // Any index past 3 is kind. read_enum accepts the bare name or the one-key object form
            // and yields the position in kinds.
            default: return put(kind, read_enum<Kind>(v, kinds, "enum Kind"));
        }
    });
    // Runs only after a clean walk, so a field error is reported before a missing field.
    if (walked) walked = fields.require({1, 3});
    if (!walked) return walked.error().message;
    // Output order is id, port, name, token, then the kind index; an empty token leaves two
    // adjacent spaces.
    return (out.id ? out.id->to_string() : "none") + " " + std::to_string(out.port) + " " + out.name.value_or("none") +
           " " + std::string{out.token.view()} + " " + std::to_string(static_cast<std::size_t>(kind));
}

TEST(JsonFieldReaders, GiveEachFieldOneLineAndKeepTheErrorTexts) {
    struct Case {
        std::string_view text;
        std::string_view outcome;
    };
    // Uppercase hex in an id reads and prints in lowercase. A number id fails as a type error,
    // while a malformed string fails as a value error.
    const Case cases[] = {
        {R"({"id": "6F1C3A8E-2B7D-4C1E-9A4F-0D2E5B8C7A91", "port": 443, "name": "a", "token": "t", "kind": "second"})",
         "6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a91 443 a t 1"},
        {R"({"id": null, "port": 1, "name": null, "token": ""})", "none 1 none  0"},
        {R"({"port": 1, "token": "t", "kind": {"first": null}})", "none 1 none t 0"},
        {R"({"id": 7, "port": 1, "token": "t"})", "invalid type: integer `7`, expected a UUID string"},
        {R"({"id": "not-a-uuid", "port": 1, "token": "t"})", "invalid value: string \"not-a-uuid\", expected a UUID"},
        {R"({"port": 65536, "token": "t"})", "invalid value: integer `65536`, expected u16"},
        {R"({"port": 1, "token": null})", "invalid type: null, expected a string"},
        {R"({"port": 1, "token": "t", "kind": "third"})", "unknown variant `third`, expected one of `first`, `second`"},
        {R"({"port": 1, "name": 2, "token": "t"})", "invalid type: integer `2`, expected a string"},
        {R"({"id": null})", "missing field `port`"},
        {R"({"port": 1})", "missing field `token`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_shared(c.text), c.outcome);
    }
    // read_uint takes the name in its errors from the target width, u8 here.
    EXPECT_EQ(read_uint<std::uint8_t>(parsed("256")).error().message, "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read_uint<std::uint32_t>(parsed("-1")).error().message, "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(read_uint<std::uint64_t>(parsed("1.0")).error().message,
              "invalid type: floating point `1.0`, expected u64");
}

TEST(JsonUnitVariant, ReadsTheStringAndTheOneKeyObjectForms) {
    constexpr std::array<std::string_view, 2> names{"first", "second"};
    const auto read = [&](std::string_view text) -> std::string {
        // On success, returns the index into names.
        const auto index = get_unit_variant(parsed(text), names, "enum Kind");
        return index ? std::to_string(*index) : index.error().message;
    };
    EXPECT_EQ(read(R"("first")"), "0");
    EXPECT_EQ(read(R"("second")"), "1");
    // The one-key object form needs a null value and picks the same index as the bare string.
    EXPECT_EQ(read(R"({"second": null})"), "1");
    EXPECT_EQ(read(R"("third")"), "unknown variant `third`, expected one of `first`, `second`");
    EXPECT_EQ(read(R"({"third": null})"), "unknown variant `third`, expected one of `first`, `second`");
    // Matching is case sensitive.
    EXPECT_EQ(read(R"("First")"), "unknown variant `First`, expected one of `first`, `second`");
    EXPECT_EQ(read(R"({"first": 1})"), "invalid type: integer `1`, expected unit variant");
    EXPECT_EQ(read(R"({"first": {}})"), "invalid type: map, expected unit variant");
    // An object with zero or two keys is a value error about the key count. A non-null value under
    // a single key is a type error.
    EXPECT_EQ(read(R"({})"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(read(R"({"first": null, "second": null})"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(read(R"(["first"])"), "invalid type: sequence, expected enum Kind");
    // Values that are neither strings nor objects, such as an integer, are type errors naming the
    // enum.
    EXPECT_EQ(read("0"), "invalid type: integer `0`, expected enum Kind");
}

// Writes the extreme unsigned and signed 64-bit values, a one-byte unsigned, raw text and empty
// containers, so both output modes cover every writer call.
void write_sample(Writer& w) {
    w.begin_object()
        .key("a")
        .number(std::uint64_t{18446744073709551615U})
        .key("b")
        .begin_array()
        .string("x")
        .null()
        .boolean(true)
        .boolean(false)
        .number(std::int64_t{-9223372036854775807 - 1})
        .number(std::uint8_t{7})
        .raw(R"({"r":[1]})")
        .begin_array()
        .end_array()
        .begin_object()
        .end_object()
        .end_array()
        .key("c")
        .begin_object()
        .key("d")
        .number(std::uint32_t{0})
        .end_object()
        .key("e")
        .begin_object()
        .end_object()
        .end_object();
}

TEST(JsonWriter, WritesCompactAndTwoSpacePrettyForms) {
    Writer compact;
    write_sample(compact);
    // take_string hands over the text as a plain string.
    const std::string compact_text = compact.take_string();
    EXPECT_EQ(compact_text,
              R"({"a":18446744073709551615,"b":["x",null,true,false,-9223372036854775808,7,{"r":[1]},[],{}],)"
              R"("c":{"d":0},"e":{}})");
    EXPECT_TRUE(parse(compact_text).has_value());

    // Passing true turns on pretty output, with two-space indents and ": " after keys.
    Writer pretty{true};
    write_sample(pretty);
    // take returns the text as a SecretString. Raw text is copied exactly as given, and empty
    // containers stay on one line.
    const SecretString pretty_text = pretty.take();
    EXPECT_EQ(pretty_text.view(), R"({
  "a": 18446744073709551615,
  "b": [
    "x",
    null,
    true,
    false,
    -9223372036854775808,
    7,
    {"r":[1]},
    [],
    {}
  ],
  "c": {
    "d": 0
  },
  "e": {}
})");
    EXPECT_TRUE(parse(pretty_text.view()).has_value());

    for (const bool p : {false, true}) {
        // A top-level scalar or empty container prints the same in both modes, since there is
        // nothing to indent.
        EXPECT_EQ(Writer{p}.begin_array().end_array().take_string(), "[]");
        EXPECT_EQ(Writer{p}.begin_object().end_object().take_string(), "{}");
        EXPECT_EQ(Writer{p}.string("s").take_string(), "\"s\"");
    }
    const std::optional<std::string> none;
    // string_or_null accepts an optional string or string_view and writes null when it is empty.
    EXPECT_EQ(Writer{}.begin_array().string_or_null(none).string_or_null(std::optional<std::string>{"a"})
                  .string_or_null(std::optional<std::string_view>{}).string_or_null(std::optional<std::string_view>{"b"})
                  .end_array().take_string(),
              R"([null,"a",null,"b"])");
}

TEST(JsonWriter, EscapesStringsAndKeysSoTheyReadBack) {
    // Holds quote, backslash, the five named controls, two other control bytes, DEL, a slash and
    // multi-byte UTF-8.
    const std::string_view raw = "\"\\\b\f\n\r\t\x01\x1f\x7f/\xC3\xA9\xF0\x9F\x98\x80";
    Writer w;
    w.begin_object().key(raw).string(raw).end_object();
    const std::string text = w.take_string();
    const std::string literal = R"("\"\\\b\f\n\r\t\u0001\u001f)" "\x7f/\xC3\xA9\xF0\x9F\x98\x80\"";
    EXPECT_EQ(text, "{" + literal + ":" + literal + "}");
    const Value back = parsed(text);
    ASSERT_EQ(back.keys.size(), 1U);
    // Reading back gives exactly the original bytes, for the key and for the value.
    EXPECT_EQ(back.keys[0].view(), raw);
    EXPECT_EQ(back.items[0].text.view(), raw);

    SecretString out;
    append_string_literal(out, std::string_view{"a\0b", 3});
    EXPECT_EQ(out.view(), R"("a\u0000b")");
}

}  // namespace
}  // namespace korvelant::core::json

namespace korvelant::core::json {
namespace {

TEST(JsonSortedWriter, OrdersEveryObjectByNameBytesAndKeepsArrays) {
    // Members are built in unsorted order; any sorting is left to write_sorted.
    Value tree = object_value({
        {"zeta", array_value({string_value("b"), string_value("a"), object_value({{"y", bool_value(false)},
                                                                                   {"x", unsigned_value(7)}})})},
        {"default_interface", string_value("eth0")},
        {"auto_detect_interface", bool_value(true)},
        {"\xc3\xa9", Value{}},  // U+00E9 sorts after every ASCII name
        {"Z", string_value("back\\slash \"quoted\"\n")},
    });
    // Replaces the value of an existing member without adding a second one, while the next call
    // adds a name that was not there.
    set_member(tree, "auto_detect_interface", bool_value(false));
    set_member(tree, "added", unsigned_value(1));
    // Order follows raw bytes, so uppercase Z comes before the lowercase names and the multi-byte
    // name comes last. Arrays keep their order, but objects inside them are sorted too.
    const auto text = write_sorted(tree);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->view(),
              R"({"Z":"back\\slash \"quoted\"\n","added":1,"auto_detect_interface":false,)"
              R"("default_interface":"eth0","zeta":["b","a",{"x":7,"y":false}],)" "\"\xc3\xa9\":null}");
    // The text reads back as the same tree.
    Value again = parsed(text->view());
    // Writing the reparsed tree gives the same text, so the sorted form is stable across a round
    // trip.
    EXPECT_EQ(write_sorted(again)->view(), text->view());
    ASSERT_NE(find_member(tree, "zeta"), nullptr);
    EXPECT_EQ(find_member(tree, "zeta")->items.size(), 3U);
    EXPECT_EQ(find_member(tree, "missing"), nullptr);
}

TEST(JsonSortedWriter, RefusesTreesThatWouldReadAmbiguously) {
    Value repeated = parsed(R"({"a": {"b": 1, "b": 2}})");
    // Repeated names at any depth are refused and named in the error, since they would read back
    // ambiguously.
    EXPECT_EQ(write_sorted(repeated).error().message, "duplicate field `b`");
    // Invalid UTF-8 is refused both in a string value and in a member name.
    EXPECT_FALSE(write_sorted(object_value({{"a", string_value("\xff")}})).has_value());
    EXPECT_FALSE(write_sorted(object_value({{"\xff", Value{}}})).has_value());
}

TEST(JsonErrorText, NeverQuotesTheInput) {
    // Covers an unterminated string, a bare word inside an object and a bare word at top level.
    for (const std::string_view text : {R"({"token":"s3cr3t)", R"({"token":s3cr3t})", "s3cr3t"}) {
        SCOPED_TRACE(text);
        const auto parsed = parse(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message.find("s3cr3t"), std::string::npos) << parsed.error().message;
        // Also checks a two-byte prefix, so no fragment of the input may appear in the message.
        EXPECT_EQ(parsed.error().message.find("s3"), std::string::npos) << parsed.error().message;
    }
}

}  // namespace
}  // namespace korvelant::core::json
