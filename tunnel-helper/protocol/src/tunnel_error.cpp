/*
 * Reads and writes TunnelError and its nested EngineDiagnostic as JSON, and enforces the rule
 * engine text must meet to be carried as a RedactedEngineMessage. The writers always emit kind,
 * stage and native_code, with null when a value is absent, and emit exit_code, engine_diagnostic
 * and startup_message only when set. The readers wrap each optional field in json::optional and
 * require only `kind`, or `failure` for a diagnostic. make returns an error for text that breaks
 * the rule, while fixed treats that as fatal.
 */
#include "korvelant/protocol/tunnel_error.hpp"

#include "korvelant/core/fatal.hpp"
#include "korvelant/core/text.hpp"

namespace korvelant::protocol {

namespace json = core::json;

namespace {

using json::put;
using json::Step;

// Non-strings are refused with a message that names the rule; strings go through make, and its
// error text becomes a json::Error at the end of the value.
json::Read<RedactedEngineMessage> read_startup_message(const json::Value& v) {
    if (v.type != json::Type::string) {
        return std::unexpected(json::invalid_type(v, "a control-free engine message of at most 512 UTF-8 bytes"));
    }
    auto message = RedactedEngineMessage::make(v.text.view());
    if (!message) return std::unexpected(json::Error{message.error(), v.end});
    return std::move(*message);
}

}  // namespace

// The length is checked in bytes before decoding. Invalid UTF-8 shows up as a lossy replacement
// and is refused, as is any C0 control, DEL or C1 control; e.g. "a\tb" fails because the tab is
// 0x09.
bool is_redacted_engine_text(std::string_view text) {
    if (text.size() > RedactedEngineMessage::k_max_bytes) return false;
    bool replaced = false;
    const std::u32string code_points = core::decode_utf8_lossy(text, &replaced);
    if (replaced) return false;
    for (const char32_t c : code_points) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

// Every refusal carries the same k_invalid text, without saying which part failed.
std::expected<RedactedEngineMessage, std::string> RedactedEngineMessage::make(std::string_view text) {
    if (!is_redacted_engine_text(text)) return std::unexpected(std::string{k_invalid});
    return RedactedEngineMessage{std::string{text}};
}

RedactedEngineMessage RedactedEngineMessage::fixed(std::string_view text) {
    // Used for text the program supplies itself, so a breach stops the program instead of
    // returning an error.
    if (!is_redacted_engine_text(text)) core::fatal("a fixed engine message breaks the message rule");
    return RedactedEngineMessage{std::string{text}};
}

// Only the kind's display name is included; stage, codes and engine text stay out of this message.
std::string TunnelError::text() const {
    return "tunnel operation failed (" + std::string{display_name(kind)} + ")";
}

void write_json(json::Writer& out, const EngineDiagnostic& d) {
    out.begin_object();
    out.key("failure").string(wire_name(d.failure));
    out.key("native_code");
    // native_code is always written, as null when absent, while startup_message is left out
    // entirely when absent.
    d.native_code ? out.number(*d.native_code) : out.null();
    if (d.startup_message) out.key("startup_message").string(d.startup_message->text());
    out.end_object();
}

void write_json(json::Writer& out, const TunnelError& e) {
    out.begin_object();
    out.key("kind").string(wire_name(e.kind));
    out.key("stage");
    e.stage ? out.string(wire_name(*e.stage)) : out.null();
    out.key("native_code");
    e.native_code ? out.number(*e.native_code) : out.null();
    // exit_code and engine_diagnostic are left out when unset, whereas stage and native_code above
    // become null.
    if (e.exit_code) out.key("exit_code").number(*e.exit_code);
    if (e.engine_diagnostic) {
        out.key("engine_diagnostic");
        write_json(out, *e.engine_diagnostic);
    }
    out.end_object();
}

std::string to_json(const TunnelError& error) {
    json::Writer out;
    write_json(out, error);
    return out.take_string();
}

std::expected<TunnelFailureKind, json::Error> read_failure_kind(const json::Value& value) {
    // Reads the value as one of the names in k_failure_kind_names.
    return json::read_enum<TunnelFailureKind>(value, k_failure_kind_names, "enum TunnelFailureKind");
}

std::expected<TunnelStage, json::Error> read_stage(const json::Value& value) {
    return json::read_enum<TunnelStage>(value, k_stage_names, "enum TunnelStage");
}

std::expected<StartupFailure, json::Error> read_startup_failure(const json::Value& value) {
    return json::read_enum<StartupFailure>(value, k_startup_failure_names, "enum StartupFailure");
}

std::expected<EngineDiagnostic, json::Error> read_engine_diagnostic(json::Value& value) {
    enum Field : std::size_t { failure, native_code, startup_message };
    json::FieldSet fields{"struct EngineDiagnostic", {"failure", "native_code", "startup_message"},
                          json::UnknownKeys::reject};
    EngineDiagnostic d;
    auto walked = fields.read(value, [&](std::size_t field, json::Value& v) -> Step {
        switch (field) {
            case failure: return put(d.failure, read_startup_failure(v));
            // native_code goes through json::optional with a uint32 reader.
            case native_code: return put(d.native_code, json::optional(v, json::read_uint<std::uint32_t>));
            default: return put(d.startup_message, json::optional(v, read_startup_message));
        }
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    // Only `failure` is mandatory; native_code and startup_message may be missing.
    if (auto r = fields.require(failure); !r) return std::unexpected(std::move(r.error()));
    return d;
}

std::expected<TunnelError, json::Error> read_tunnel_error(json::Value& value) {
    enum Field : std::size_t { kind, stage, native_code, exit_code, engine_diagnostic };
    json::FieldSet fields{"struct TunnelError", {"kind", "stage", "native_code", "exit_code", "engine_diagnostic"},
                          json::UnknownKeys::reject};
    TunnelError e;
    auto walked = fields.read(value, [&](std::size_t field, json::Value& v) -> Step {
        switch (field) {
            case kind: return put(e.kind, read_failure_kind(v));
            case stage: return put(e.stage, json::optional(v, read_stage));
            case native_code: return put(e.native_code, json::optional(v, json::read_uint<std::uint32_t>));
            case exit_code: return put(e.exit_code, json::optional(v, json::read_uint<std::uint32_t>));
            default: return put(e.engine_diagnostic, json::optional(v, read_engine_diagnostic));
        }
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    // Only `kind` is mandatory; the other fields keep their default values when missing.
    if (auto r = fields.require(kind); !r) return std::unexpected(std::move(r.error()));
    return e;
}

// Parse and read errors come back as json::Error with their text intact, unlike the decode_body
// paths, which collapse them into one protocol error.
std::expected<TunnelError, json::Error> parse_tunnel_error(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return read_tunnel_error(*value);
}

}  // namespace korvelant::protocol
