/*
 * Tests for the tunnel error and status records and their JSON forms. A TunnelError is built with
 * of or protocol and refined with chained with_* setters, written by to_json and read back by
 * parse_tunnel_error. A TunnelStatus round-trips the same way through to_json and
 * parse_tunnel_status, and status_failure folds its failure and failure_detail fields into one
 * error. The reader cases pin down what each reader accepts, including the one-key object spelling
 * of enum names and exact integer limits. RedactedEngineMessage::make is checked for byte and
 * character rules that JSON reading enforces too.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "korvelant/protocol/tunnel_error.hpp"
#include "korvelant/protocol/tunnel_status.hpp"

namespace korvelant::protocol {
namespace {

using Kind = TunnelFailureKind;

// text() names only the kind, in capitalised form, and drops the stage and both codes.
TEST(TunnelErrorText, NamesTheKindOnly) {
    EXPECT_EQ(TunnelError::of(Kind::startup_timeout, TunnelStage::engine_start).with_exit_code(3).text(),
              "tunnel operation failed (StartupTimeout)");
    EXPECT_EQ(TunnelError::protocol().text(), "tunnel operation failed (Protocol)");
}

// stage and native_code are always written, as null when absent. exit_code and engine_diagnostic
// appear only when set. Inside a diagnostic, native_code is written as null when absent, while
// startup_message is left out.
TEST(TunnelErrorJson, WritesNullsAndLeavesOutAbsentCodes) {
    struct Case {
        std::string_view name;
        TunnelError error;
        std::string_view json;
    };
    const Case cases[] = {
        {"bare protocol failure", TunnelError::protocol(), R"({"kind":"protocol","stage":null,"native_code":null})"},
        {"stage and codes", TunnelError::of(Kind::engine, TunnelStage::engine_exit).with_native_code(4294967295).with_exit_code(1),
         R"({"kind":"engine","stage":"engine_exit","native_code":4294967295,"exit_code":1})"},
        {"diagnostic without message",
         TunnelError::of(Kind::engine).with_diagnostic({StartupFailure::wireguard, std::nullopt, std::nullopt}),
         R"({"kind":"engine","stage":null,"native_code":null,"engine_diagnostic":{"failure":"wireguard","native_code":null}})"},
        {"diagnostic with message",
         TunnelError::of(Kind::engine).with_diagnostic(
             {StartupFailure::bind_listener, 98, RedactedEngineMessage::fixed("address \"in\" use \\ here")}),
         R"({"kind":"engine","stage":null,"native_code":null,"engine_diagnostic":{"failure":"bind_listener","native_code":98,"startup_message":"address \"in\" use \\ here"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_json(c.error), c.json);
        // Reading the written text must give back an equal error.
        const auto back = parse_tunnel_error(c.json);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, c.error);
    }
}

TEST(TunnelErrorJson, ReaderRefusesWhatNoWriterProduces) {
    struct Case {
        std::string_view name;
        std::string_view json;
        bool accepted;
    };
    // kind is required; the other keys are optional, may come in any order and appear at most
    // once, and unknown keys are refused. Enum names are lower-case, either as a string or as a
    // one-key object holding null. Codes are non-negative integers without fraction or exponent,
    // with native_code at most 2^32 - 1. A diagnostic needs its failure, and nothing may follow
    // the object.
    const Case cases[] = {
        {"kind alone", R"({"kind":"engine"})", true},
        {"exit_code null", R"({"kind":"engine","exit_code":null})", true},
        {"kind as one-key object", R"({"kind":{"network":null}})", true},
        {"keys in another order", R"({"native_code":7,"kind":"network","stage":{"engine_spawn":null}})", true},
        {"stage alone", R"({"stage":"engine_exit"})", false},
        {"extra key", R"({"kind":"engine","detail":null})", false},
        {"kind twice", R"({"kind":"engine","kind":"engine"})", false},
        {"capitalised name", R"({"kind":"Network"})", false},
        {"one-key object with value 1", R"({"kind":{"network":1}})", false},
        {"object with two names", R"({"kind":{"network":null,"engine":null}})", false},
        {"empty object as kind", R"({"kind":{}})", false},
        {"kind as number", R"({"kind":4})", false},
        {"native_code at the limit", R"({"kind":"engine","native_code":4294967295})", true},
        {"native_code over the limit", R"({"kind":"engine","native_code":4294967296})", false},
        {"negative native_code", R"({"kind":"engine","native_code":-1})", false},
        {"fraction", R"({"kind":"engine","native_code":1.0})", false},
        {"exponent", R"({"kind":"engine","exit_code":1e3})", false},
        {"array form", R"(["engine",null,null])", false},
        {"diagnostic without failure", R"({"kind":"engine","engine_diagnostic":{"native_code":1}})", false},
        {"diagnostic with extra key", R"({"kind":"engine","engine_diagnostic":{"failure":"wireguard","x":1}})", false},
        {"message as number", R"({"kind":"engine","engine_diagnostic":{"failure":"wireguard","startup_message":5}})", false},
        {"trailing data", R"({"kind":"engine"} x)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_tunnel_error(c.json).has_value(), c.accepted);
    }
}

// The message lists all eight kind names in a fixed order, so adding or reordering kinds changes
// this expected text.
TEST(TunnelErrorJson, UnknownNameListsTheNamesInTableOrder) {
    const auto e = parse_tunnel_error(R"({"kind":"firewall"})");
    ASSERT_FALSE(e.has_value());
    EXPECT_NE(e.error().message.find("unknown variant `firewall`, expected one of `permission`, `protocol`, "
                                     "`engine`, `entitlement`, `network`, `expired`, `startup_timeout`, "
                                     "`unavailable`"),
              std::string::npos)
        << e.error().message;
}

// Splices message_json in raw as startup_message, so a case can supply any JSON value, not just a
// string.
std::string diagnostic_with(std::string_view message_json) {
    return R"({"kind":"engine","engine_diagnostic":{"failure":"driver_load","startup_message":)" +
           std::string{message_json} + "}}";
}

TEST(RedactedEngineMessage, KeepsToTheByteLimitAndRefusesControls) {
    struct Case {
        std::string_view name;
        std::string text;
        bool accepted;
    };
    // The limit counts bytes: 510 'a' plus a two-byte letter makes 512 and passes, while 513 'a'
    // fails. The text must be valid UTF-8, and controls are refused, including C1 ones such as
    // U+0085 and U+009F. U+00A0 and the empty string are accepted.
    const Case cases[] = {
        {"512 bytes", std::string(512, 'a'), true},
        {"513 bytes", std::string(513, 'a'), false},
        {"512 bytes ending in a two-byte letter", std::string(510, 'a') + "\xC3\xA9", true},
        {"tab", "a\tb", false},
        {"line feed", "a\nb", false},
        {"delete", "a\x7F", false},
        {"U+0085", "a\xC2\x85", false},
        {"U+009F", "\xC2\x9F", false},
        {"U+00A0", "a\xC2\xA0", true},
        {"accented letters", "configura\xC3\xA7\xC3\xA3o", true},
        {"invalid UTF-8", "a\xC3", false},
        {"empty", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = RedactedEngineMessage::make(c.text);
        EXPECT_EQ(made.has_value(), c.accepted);
        if (!made) {
            EXPECT_EQ(made.error(), "invalid redacted engine message");
        }
    }
    // The same rule when read from JSON, where escapes spell the controls.
    EXPECT_FALSE(parse_tunnel_error(diagnostic_with(R"("a\tb")")).has_value());
    EXPECT_FALSE(parse_tunnel_error(diagnostic_with(R"("a\u0085")")).has_value());
    EXPECT_TRUE(parse_tunnel_error(diagnostic_with(R"("a\u00a0")")).has_value());
    const auto too_long = parse_tunnel_error(diagnostic_with("\"" + std::string(513, 'x') + "\""));
    ASSERT_FALSE(too_long.has_value());
    // A too-long string reports the make error text.
    EXPECT_NE(too_long.error().message.find("invalid redacted engine message"), std::string::npos);
    const auto wrong_type = parse_tunnel_error(diagnostic_with("[]"));
    ASSERT_FALSE(wrong_type.has_value());
    // A value of the wrong JSON type reports a description of what was expected instead.
    EXPECT_NE(wrong_type.error().message.find("a control-free engine message of at most 512 UTF-8 bytes"),
              std::string::npos);
}

// All three flags are true, while lease and failure fields stay unset.
TunnelStatus ready_status() {
    TunnelStatus s;
    s.interface_name = "korvelant0";
    s.ready = s.tcp_verified = s.udp_verified = true;
    return s;
}

TEST(TunnelStatusJson, WritesAllEightKeysWithTimesAsNeeded) {
    TunnelStatus s = ready_status();
    // All eight keys are always written, with unset ones as null.
    EXPECT_EQ(to_json(s),
              R"({"interface_name":"korvelant0","ready":true,"tcp_verified":true,"udp_verified":true,)"
              R"("lease_expires_at":null,"lease_valid_for_ms":null,"failure":null,"failure_detail":null})");

    // A time in whole seconds is written without a fraction.
    s.lease_expires_at = core::UtcTime::from_civil(2026, 12, 14, 10, 0, 5);
    s.lease_valid_for_ms = 600000;
    EXPECT_NE(to_json(s).find(R"("lease_expires_at":"2026-12-14T10:00:05Z","lease_valid_for_ms":600000)"),
              std::string::npos);

    // A nonzero fraction is written with three digits.
    s.lease_expires_at = core::UtcTime::from_civil(2026, 12, 14, 10, 0, 5, 250'000'000);
    s.ready = false;
    s.failure = Kind::engine;
    s.failure_detail = TunnelError::of(Kind::engine, TunnelStage::engine_exit).with_exit_code(2);
    const std::string written = to_json(s);
    EXPECT_NE(written.find(R"("lease_expires_at":"2026-12-14T10:00:05.250Z")"), std::string::npos);
    const auto back = parse_tunnel_status(written);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // The round trip covers failure and failure_detail as well.
    EXPECT_EQ(*back, s);
}

TEST(TunnelStatusJson, ReaderRules) {
    struct Case {
        std::string_view name;
        std::string_view json;
        bool accepted;
    };
    // The four flag and name keys are required. A time with an offset is converted to UTC, and
    // lease_valid_for_ms may reach 2^64 - 1. Flags must be JSON booleans, unknown keys are
    // refused, and failure may use the one-key object form.
    const Case cases[] = {
        {"required only", R"({"interface_name":"k","ready":false,"tcp_verified":false,"udp_verified":false})", true},
        {"no udp_verified", R"({"interface_name":"k","ready":false,"tcp_verified":false})", false},
        {"offset converted", R"({"interface_name":"k","ready":true,"tcp_verified":true,"udp_verified":true,"lease_expires_at":"2026-12-14T12:00:00+02:00"})", true},
        {"bad time", R"({"interface_name":"k","ready":true,"tcp_verified":true,"udp_verified":true,"lease_expires_at":"2026-12-14 12:00"})", false},
        {"u64 at the limit", R"({"interface_name":"k","ready":true,"tcp_verified":true,"udp_verified":true,"lease_valid_for_ms":18446744073709551615})", true},
        {"u64 over the limit", R"({"interface_name":"k","ready":true,"tcp_verified":true,"udp_verified":true,"lease_valid_for_ms":18446744073709551616})", false},
        {"ready as number", R"({"interface_name":"k","ready":1,"tcp_verified":true,"udp_verified":true})", false},
        {"extra key", R"({"interface_name":"k","ready":true,"tcp_verified":true,"udp_verified":true,"x":null})", false},
        {"failure as object form", R"({"interface_name":"k","ready":false,"tcp_verified":false,"udp_verified":false,"failure":{"expired":null}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_tunnel_status(c.json).has_value(), c.accepted);
    }
    const auto converted = parse_tunnel_status(cases[2].json);
    // The +02:00 offset is subtracted from 12:00 to give 10:00 UTC.
    EXPECT_EQ(converted->lease_expires_at, core::UtcTime::from_civil(2026, 12, 14, 10, 0, 0));
}

TEST(StatusFailure, DerivesOneFailureFromBothFields) {
    const TunnelError engine_exit = TunnelError::of(Kind::engine, TunnelStage::engine_exit).with_exit_code(9);
    struct Case {
        std::string_view name;
        std::optional<Kind> failure;
        std::optional<TunnelError> detail;
        std::optional<TunnelError> expected;
    };
    // With neither field set there is no error, and a kind alone becomes of(kind). A detail
    // matching the kind is kept whole. A detail of another kind, or a detail without a kind,
    // becomes TunnelError::protocol().
    const Case cases[] = {
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"kind only", Kind::expired, std::nullopt, TunnelError::of(Kind::expired)},
        {"matching detail kept whole", Kind::engine, engine_exit, engine_exit},
        {"detail of another kind", Kind::engine, TunnelError::of(Kind::network), TunnelError::protocol()},
        {"detail without kind", std::nullopt, engine_exit, TunnelError::protocol()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelStatus s = ready_status();
        s.failure = c.failure;
        s.failure_detail = c.detail;
        EXPECT_EQ(status_failure(s), c.expected);
    }
}

}  // namespace
}  // namespace korvelant::protocol
