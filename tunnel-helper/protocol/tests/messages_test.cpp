/*
 * Tests for the JSON frame bodies of commands, events and authentication messages. The local
 * decode helper wraps decode_frame_body so each case can be written as text. encode_body output is
 * compared byte for byte and then decoded back, showing that the two directions agree. The case
 * tables map which key orders, repeated or extra keys, and alternate spellings of the type each
 * message kind tolerates. Event refusals are also checked to carry the single protocol error.
 */
#include "korvelant/protocol/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "korvelant/core/secret.hpp"
#include "korvelant/protocol/authentication.hpp"

namespace korvelant::protocol {
namespace {

// Views the text as bytes and hands it to decode_frame_body<M>, which yields either an M or a
// TunnelError.
template <class M>
std::expected<M, TunnelError> decode(std::string_view body) {
    return decode_frame_body<M>(core::as_bytes(body));
}

// The exact serialised form of sample_status(), with keys in writer order. The unset fields of
// that status show up as false and null.
constexpr std::string_view k_status_json =
    R"({"interface_name":"korvelant0","ready":true,"tcp_verified":true,"udp_verified":false,)"
    R"("lease_expires_at":"2026-12-14T10:00:00.250Z","lease_valid_for_ms":600000,"failure":null,"failure_detail":null})";

// Only some fields are set; the rest keep their defaults, and k_status_json spells those defaults
// out.
TunnelStatus sample_status() {
    TunnelStatus status;
    status.interface_name = "korvelant0";
    status.ready = true;
    status.tcp_verified = true;
    // 250'000'000 nanoseconds is what produces the ".250" fraction in the written time.
    status.lease_expires_at = core::UtcTime::from_civil(2026, 12, 14, 10, 0, 0, 250'000'000);
    status.lease_valid_for_ms = 600000;
    return status;
}

TEST(Command, ReadsOnlyOneOfTheThreeNames) {
    struct Case {
        std::string_view name;
        std::string_view body;
        std::optional<Command> read;
    };
    // A command needs "type" exactly once, as one of three lower-case strings. Other keys of any
    // shape are skipped. Unlike events, the one-key object spelling of the type is refused, and
    // any body that is not an object is refused too.
    const Case cases[] = {
        {"status", R"({"type":"status"})", Command::status},
        {"check", R"({"type":"check"})", Command::check},
        {"stop", R"({"type":"stop"})", Command::stop},
        {"other keys of any kind are ignored", R"({"x":{"y":[1,null]},"type":"stop","z":-1.5})", Command::stop},
        {"capitalised name", R"({"type":"Status"})", std::nullopt},
        {"unknown name", R"({"type":"restart"})", std::nullopt},
        {"type twice", R"({"type":"stop","type":"stop"})", std::nullopt},
        {"no type", R"({"kind":"stop"})", std::nullopt},
        {"type as the one-key object form", R"({"type":{"stop":null}})", std::nullopt},
        {"type as a number", R"({"type":2})", std::nullopt},
        {"a bare name", R"("stop")", std::nullopt},
        {"an array", R"(["stop"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto command = decode<Command>(c.body);
        // Presence is compared first, and the value only when both sides have one.
        EXPECT_EQ(command.has_value(), c.read.has_value());
        if (command && c.read) {
            EXPECT_EQ(*command, *c.read);
        }
    }
}

TEST(Command, IsWrittenWithTypeAlone) {
    // The encoder writes the type key and nothing else.
    EXPECT_EQ(encode_body(Command::status).view(), R"({"type":"status"})");
    EXPECT_EQ(encode_body(Command::check).view(), R"({"type":"check"})");
    EXPECT_EQ(encode_body(Command::stop).view(), R"({"type":"stop"})");
}

TEST(Event, IsWrittenWithTypeFirstAndNoValueWhenStopped) {
    struct Case {
        std::string_view name;
        Event event;
        std::string json;
    };
    // A status event nests the full status object as its value. A failed event carries the kind
    // name as a string, and failed_detailed carries a TunnelError object with native_code as null
    // and exit_code present. A stopped event has no value key at all.
    const Case cases[] = {
        {"status", Event{StatusEvent{sample_status()}}, std::string{R"({"type":"status","value":)"} + std::string{k_status_json} + "}"},
        {"failed", Event{FailedEvent{TunnelFailureKind::engine}}, R"({"type":"failed","value":"engine"})"},
        {"failed_detailed",
         Event{FailedDetailedEvent{TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_exit).with_exit_code(1)}},
         R"({"type":"failed_detailed","value":{"kind":"engine","stage":"engine_exit","native_code":null,"exit_code":1}})"},
        {"stopped", Event{StoppedEvent{}}, R"({"type":"stopped"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // encode_body yields a SecretString; view() exposes its text for comparison.
        const core::SecretString body = encode_body(c.event);
        EXPECT_EQ(body.view(), c.json);
        auto back = decode<Event>(body.view());
        ASSERT_TRUE(back.has_value());
        // Decoding the written body must give back an equal event, not merely a readable one.
        EXPECT_EQ(*back, c.event);
    }
}

TEST(Event, ReadsEitherKeyOrderAndBothTypeForms) {
    const std::string status{k_status_json};
    struct Case {
        std::string_view name;
        std::string body;
        std::optional<Event> read;
    };
    // Type and value may come in either order, and cases with the value first are still checked
    // field by field. A stopped event takes a missing or null value but not {}, while a status
    // event needs one. No key other than these two is allowed, each appears at most once, and a
    // one-key object type must hold null.
    const Case cases[] = {
        {"stopped without value", R"({"type":"stopped"})", Event{StoppedEvent{}}},
        {"stopped with null value", R"({"type":"stopped","value":null})", Event{StoppedEvent{}}},
        {"stopped with null value first", R"({"value":null,"type":"stopped"})", Event{StoppedEvent{}}},
        {"stopped with an empty object", R"({"type":"stopped","value":{}})", std::nullopt},
        {"status without value", R"({"type":"status"})", std::nullopt},
        {"a third key", R"({"type":"stopped","value":null,"extra":1})", std::nullopt},
        {"value twice", R"({"type":"failed","value":"engine","value":"engine"})", std::nullopt},
        {"type twice", R"({"type":"stopped","type":"stopped"})", std::nullopt},
        {"only a value", R"({"value":null})", std::nullopt},
        {"checked with its status first", R"({"value":)" + status + R"(,"type":"checked"})", Event{CheckedEvent{sample_status()}}},
        {"buffered status without ready",
         R"({"value":{"interface_name":"k","tcp_verified":true,"udp_verified":true},"type":"checked"})", std::nullopt},
        {"buffered status with a repeated key",
         R"({"value":{"interface_name":"k","ready":true,"ready":true,"tcp_verified":true,"udp_verified":true},"type":"checked"})",
         std::nullopt},
        {"buffered status with a fraction", R"({"value":{"interface_name":"k","ready":true,"tcp_verified":true,"udp_verified":true,"lease_valid_for_ms":1.0},"type":"status"})",
         std::nullopt},
        {"type as the one-key object form", R"({"type":{"status":null},"value":)" + status + "}", Event{StatusEvent{sample_status()}}},
        {"type as an object holding 0", R"({"type":{"status":0},"value":)" + status + "}", std::nullopt},
        {"failed network", R"({"type":"failed","value":"network"})", Event{FailedEvent{TunnelFailureKind::network}}},
        {"failed with a capital", R"({"type":"failed","value":"Network"})", std::nullopt},
        {"failed_detailed with kind only", R"({"type":"failed_detailed","value":{"kind":"protocol"}})",
         Event{FailedDetailedEvent{TunnelError::protocol()}}},
        {"unknown event", R"({"type":"started"})", std::nullopt},
        {"capitalised event", R"({"type":"Stopped"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = decode<Event>(c.body);
        EXPECT_EQ(event.has_value(), c.read.has_value());
        if (event && c.read) {
            EXPECT_EQ(*event, *c.read);
        }
        // Every refusal reports the same TunnelError::protocol(), whatever its cause.
        if (!event) {
            EXPECT_EQ(event.error(), TunnelError::protocol());
        }
    }
}

TEST(Authentication, ReadsTypeAnywhereAndRefusesOtherKeys) {
    // One string reused as both the challenge and the proof value in the cases below.
    constexpr std::string_view g = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
    struct Case {
        std::string_view name;
        std::string body;
        bool readable;
    };
    const std::string gs{g};
    // The type may appear at any position, but only as a plain string. Each kind has an exact key
    // set: root_challenge takes challenge, gui_proof takes challenge and proof, and root_proof
    // takes proof. Extra, repeated, missing or non-string keys are refused.
    const Case cases[] = {
        {"root_challenge", R"({"type":"root_challenge","challenge":")" + gs + "\"}", true},
        {"gui_proof with type last", R"({"challenge":")" + gs + R"(","proof":")" + gs + R"(","type":"gui_proof"})", true},
        {"root_proof with type last", R"({"proof":")" + gs + R"(","type":"root_proof"})", true},
        {"gui_proof with an extra key", R"({"type":"gui_proof","challenge":"a","proof":"b","x":"c"})", false},
        {"gui_proof with proof twice", R"({"type":"gui_proof","challenge":"a","proof":"b","proof":"b"})", false},
        {"gui_proof without challenge", R"({"type":"gui_proof","proof":"b"})", false},
        {"root_proof with a challenge", R"({"type":"root_proof","proof":"b","challenge":"a"})", false},
        {"proof as a number", R"({"type":"root_proof","proof":1})", false},
        {"type twice", R"({"type":"root_proof","proof":"b","type":"root_proof"})", false},
        {"type as the one-key object form", R"({"type":{"root_proof":null},"proof":"b"})", false},
        {"unknown type", R"({"type":"gui_challenge","challenge":"a"})", false},
        {"no type", R"({"proof":"b"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode<Authentication>(c.body).has_value(), c.readable);
    }
    // cases[1] is the gui_proof with its type last. Reading it back checks the decoded
    // alternative, and re-encoding shows that the writer puts the type first.
    auto gui = decode<Authentication>(cases[1].body);
    ASSERT_TRUE(gui.has_value());
    const auto* proof = std::get_if<GuiProof>(&*gui);
    ASSERT_NE(proof, nullptr);
    // The challenge keeps the exact text it was given.
    EXPECT_EQ(proof->challenge.view(), g);
    EXPECT_EQ(encode_body(*gui).view(), R"({"type":"gui_proof","challenge":")" + gs + R"(","proof":")" + gs + "\"}");
}

}  // namespace
}  // namespace korvelant::protocol
