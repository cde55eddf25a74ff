/*
 * Tests for the session request: building it with new_session_request, checking it with
 * validate_session_request against an expected API base, writing it with to_json, reading it with
 * read_session_request and clearing it with wipe_session_request. Reading checks only shape and
 * numeric ranges, while validation enforces the field rules, so a request that was read still has
 * to be validated. decode_key32 is tested directly for the strict base64 spelling of a 32-byte
 * key. Refusals from validation, reading and building report TunnelError::protocol().
 */
#include "korvelant/protocol/session_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "korvelant/core/encoding.hpp"

namespace korvelant::protocol {
namespace {

// Wraps plain text in the SecretString type the request fields use.
core::SecretString secret(std::string_view text) { return core::SecretString{text}; }

// Bytes 1..32 in their one canonical spelling.
constexpr std::string_view k_nonce = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// A request that passes validation against the built-in base. Its version keeps the default, which
// validation accepts and to_json writes as 1. Each validation case changes one field of a copy.
SessionRequest valid_request() {
    SessionRequest request;
    request.control_port = 40000;
    request.control_nonce = secret(k_nonce);
    request.device_token = secret("device-token.abc_123");
    request.api_base_url = std::string{builtin_api_base_url()};
    return request;
}

// Standard base64 of `count` copies of `value`, which lets cases vary both the decoded length and
// the byte pattern.
std::string base64_of(std::size_t count, std::uint8_t value) {
    std::vector<std::uint8_t> bytes(count, value);
    return core::base64_encode(bytes);
}

TEST(SessionRequest, BuiltInBaseComesFromTheBuild) {
    // KORVELANT_TEST_API_BASE_URL comes from the build. The built-in base must carry no trailing
    // slash, since validation refuses one on the request's base.
    EXPECT_EQ(builtin_api_base_url(), KORVELANT_TEST_API_BASE_URL);
    EXPECT_FALSE(builtin_api_base_url().ends_with("/"));
}

TEST(SessionRequest, ValidationRefusesEveryBrokenField) {
    struct Case {
        std::string_view name;
        // Each case gives a captureless lambda, which converts to this plain function pointer.
        void (*change)(SessionRequest&);
        bool accepted;
    };
    // The nonce must be padded, standard-alphabet, canonical base64 of exactly 32 bytes, not all
    // zero. The version must be 1 and the port between 1 and 65535. The token must be 1 to 4096
    // bytes of visible ASCII, so space, tab, DEL and non-ASCII bytes are refused. The base must
    // equal the expected base exactly, letter case included.
    const Case cases[] = {
        {"valid", [](SessionRequest&) {}, true},
        {"nonce with unused low bits set", [](SessionRequest& r) { r.control_nonce = secret("AQCBXCUAYyjMQedWXO8PPGTPOlXZAhbFIHufVO4nOoD="); }, false},
        {"nonce without padding", [](SessionRequest& r) { r.control_nonce = secret(k_nonce.substr(0, 43)); }, false},
        {"nonce of 33 bytes", [](SessionRequest& r) { r.control_nonce = secret(base64_of(33, 7)); }, false},
        {"nonce of 36 bytes", [](SessionRequest& r) { r.control_nonce = secret(base64_of(36, 7)); }, false},
        {"nonce of 31 bytes", [](SessionRequest& r) { r.control_nonce = secret(base64_of(31, 7)); }, false},
        {"nonce of 32 zero bytes", [](SessionRequest& r) { r.control_nonce = secret(base64_of(32, 0)); }, false},
        {"nonce not base64", [](SessionRequest& r) { r.control_nonce = secret("!QIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="); }, false},
        {"nonce using + and /", [](SessionRequest& r) { r.control_nonce = secret(base64_of(32, 0xfb)); }, true},
        {"nonce in the URL-safe alphabet",
         [](SessionRequest& r) {
             std::string text = base64_of(32, 0xfb);
             // Swaps '+' for '-' and '/' for '_', turning the text into the URL-safe spelling of
             // the same bytes.
             for (auto& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
             r.control_nonce = secret(text);
         },
         false},
        {"version 0", [](SessionRequest& r) { r.version = 0; }, false},
        {"version 2", [](SessionRequest& r) { r.version = 2; }, false},
        {"port 0", [](SessionRequest& r) { r.control_port = 0; }, false},
        {"port 65535", [](SessionRequest& r) { r.control_port = 65535; }, true},
        {"token of 4096 bytes", [](SessionRequest& r) { r.device_token = secret(std::string(4096, '~')); }, true},
        {"token of 4097 bytes", [](SessionRequest& r) { r.device_token = secret(std::string(4097, '!')); }, false},
        {"empty token", [](SessionRequest& r) { r.device_token = secret(""); }, false},
        {"token with a space", [](SessionRequest& r) { r.device_token = secret("abc def"); }, false},
        {"token with a tab", [](SessionRequest& r) { r.device_token = secret("abc\tdef"); }, false},
        {"token with DEL", [](SessionRequest& r) { r.device_token = secret("abc\x7f"); }, false},
        {"token with a non-ASCII letter", [](SessionRequest& r) { r.device_token = secret("ab\xc3\xa7"); }, false},
        {"base with a trailing slash", [](SessionRequest& r) { r.api_base_url += "/"; }, false},
        {"base in other letter case",
         [](SessionRequest& r) {
             // Upper-cases the whole base, so only letter case differs from the expected value.
             for (auto& c : r.api_base_url) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         false},
        {"another base", [](SessionRequest& r) { r.api_base_url = "http://127.0.0.1:9"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRequest request = valid_request();
        c.change(request);
        // The expected base is passed in explicitly, which the next test relies on.
        auto valid = validate_session_request(request, builtin_api_base_url());
        EXPECT_EQ(valid.has_value(), c.accepted);
        if (!valid) {
            // Every validation refusal reports the single protocol error.
            EXPECT_EQ(valid.error(), TunnelError::protocol());
        }
    }
}

// Validation compares against its parameter rather than a fixed value, so the same request passes
// or fails depending on the expected base.
TEST(SessionRequest, ValidationTakesTheExpectedBaseAsAParameter) {
    SessionRequest request = valid_request();
    request.api_base_url = "https://127.0.0.1:8443";
    EXPECT_FALSE(validate_session_request(request, builtin_api_base_url()).has_value());
    EXPECT_TRUE(validate_session_request(request, "https://127.0.0.1:8443").has_value());
}

TEST(DecodeKey32, AcceptsOnlyTheCanonicalSpellingOf32Bytes) {
    struct Case {
        std::string_view name;
        std::string text;
        bool accepted;
    };
    // Unlike validation, decode_key32 accepts 32 zero bytes, so the all-zero refusal belongs to
    // validate_session_request. Whitespace is not skipped, so a line break anywhere is refused.
    const Case cases[] = {
        {"bytes 1..32", std::string{k_nonce}, true},
        {"32 zero bytes", base64_of(32, 0), true},
        {"unused low bits set", "AQCBXCUAYyjMQedWXO8PPGTPOlXZAhbFIHufVO4nOoD=", false},
        {"43 characters", std::string{k_nonce.substr(0, 43)}, false},
        {"33 bytes", base64_of(33, 1), false},
        {"31 bytes", base64_of(31, 1), false},
        {"empty", "", false},
        {"line break inside", std::string{k_nonce.substr(0, 20)} + "\n" + std::string{k_nonce.substr(20)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = decode_key32(c.text);
        EXPECT_EQ(key.has_value(), c.accepted);
        if (key) {
            EXPECT_EQ(key->size(), 32u);
        }
    }
    auto key = decode_key32(k_nonce);
    ASSERT_TRUE(key.has_value());
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ((*key)[i], i + 1);
}

TEST(SessionRequest, NewRequestHasAFreshKeyAndRefusesAnOverriddenBase) {
    const std::string_view base = builtin_api_base_url();
    // The arguments are the port, the token, the requested base and the expected base.
    auto first = new_session_request(41000, secret("token"), std::string{base}, base);
    auto second = new_session_request(41000, secret("token"), std::string{base}, base);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->version, 1);
    EXPECT_EQ(first->control_port, 41000);
    // Forty-four characters is padded base64 for 32 bytes: 32 bytes fill 11 groups of 3, at 4
    // characters each.
    EXPECT_EQ(first->control_nonce.size(), 44u);
    // Two calls give different nonces, so each request gets a fresh key.
    EXPECT_NE(first->control_nonce, second->control_nonce);
    EXPECT_TRUE(validate_session_request(*first, base).has_value());

    // The desktop program's API override never reaches a privileged session.
    auto overridden = new_session_request(41000, secret("token"), "https://127.0.0.1:8443", base);
    ASSERT_FALSE(overridden.has_value());
    EXPECT_EQ(overridden.error(), TunnelError::protocol());
    // A port of 0 and an empty token fail here just as they do in validation.
    EXPECT_FALSE(new_session_request(0, secret("token"), std::string{base}, base).has_value());
    EXPECT_FALSE(new_session_request(41000, secret(""), std::string{base}, base).has_value());

    // A test-profile program accepts its own base, and then only that one.
    constexpr std::string_view test_base = "https://localhost:18443";
    EXPECT_TRUE(new_session_request(41000, secret("token"), std::string{test_base}, test_base).has_value());
    // A test-profile build refuses even the built-in base, because the expected base is the only
    // one it accepts.
    EXPECT_FALSE(new_session_request(41000, secret("token"), std::string{base}, test_base).has_value());
}

TEST(SessionRequest, WritesTheFiveKeysInOrderAndReadsThemBack) {
    const SessionRequest request = valid_request();
    // The writer emits the five keys in fixed order, with no whitespace and the version written as
    // 1.
    const std::string expected = std::string{R"({"version":1,"control_port":40000,"control_nonce":")"} +
                                 std::string{k_nonce} + R"(","device_token":"device-token.abc_123","api_base_url":")" +
                                 std::string{builtin_api_base_url()} + R"("})";
    // The text holds the token and the nonce, so it is returned as a SecretString.
    const core::SecretString text = to_json(request);
    EXPECT_EQ(text.view(), expected);
    auto read = read_session_request(text.view());
    ASSERT_TRUE(read.has_value());
    // Reading the written text must give back an equal request.
    EXPECT_EQ(*read, request);
}

TEST(SessionRequest, ReadingRefusesAnythingButTheFiveKeysOnce) {
    const std::string base = std::string{builtin_api_base_url()};
    // Version and port are spliced in as raw JSON text, so cases can pass non-numbers. `extra`
    // goes before the closing brace and must start with a comma.
    auto object = [&](std::string_view version, std::string_view port, std::string_view extra = "") {
        return std::string{R"({"version":)"} + std::string{version} + R"(,"control_port":)" + std::string{port} +
               R"(,"control_nonce":")" + std::string{k_nonce} + R"(","device_token":"t","api_base_url":")" + base +
               "\"" + std::string{extra} + "}";
    };
    struct Case {
        std::string_view name;
        std::string text;
        bool readable;
    };
    // Reading allows whitespace around the object. It needs exactly the five keys, once each and
    // in exact case, with strings and integers of the right type. Version 0 reads but 256 does
    // not, and the port must be a plain non-negative integer no larger than 65535. Nothing may
    // follow the object.
    const Case cases[] = {
        {"five keys", object("1", "65535"), true},
        {"whitespace around", "\n " + object("1", "1") + " \r\n", true},
        {"version 0 reads (validation refuses it)", object("0", "1"), true},
        {"version 256", object("256", "1"), false},
        {"port 65536", object("1", "65536"), false},
        {"negative port", object("1", "-1"), false},
        {"port 1.0", object("1", "1.0"), false},
        {"port as a string", object("1", "\"1\""), false},
        {"a sixth key", object("1", "1", R"(,"extra":null)"), false},
        {"port given twice", object("1", "1", R"(,"control_port":1)"), false},
        {"key in other case", object("1", "1", R"(,"Version":1)"), false},
        {"missing key", R"({"version":1,"control_port":1,"control_nonce":"x","device_token":"t"})", false},
        {"array form", "[1,1,\"" + std::string{k_nonce} + "\",\"t\",\"" + base + "\"]", false},
        {"trailing value", object("1", "1") + "{}", false},
        {"token as a number", R"({"version":1,"control_port":1,"control_nonce":"x","device_token":5,"api_base_url":"u"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_session_request(c.text);
        EXPECT_EQ(read.has_value(), c.readable);
        if (!read) {
            // Reading refusals report the same protocol error as validation.
            EXPECT_EQ(read.error(), TunnelError::protocol());
        }
    }
}

TEST(SessionRequest, WipeEmptiesTheSecrets) {
    SessionRequest request = valid_request();
    // Wiping clears the two secrets and also the base URL.
    wipe_session_request(request);
    EXPECT_TRUE(request.control_nonce.empty());
    EXPECT_TRUE(request.device_token.empty());
    EXPECT_TRUE(request.api_base_url.empty());
}

}  // namespace
}  // namespace korvelant::protocol
