#include "korvelant/protocol/tunnel_error.hpp"

#include "korvelant/core/fatal.hpp"

namespace korvelant::protocol {

namespace json = core::json;

namespace {

// Decodes one UTF-8 sequence at `i`; answers the code point and advances, or nothing when the bytes
// are not well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + length > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += length;
    return cp;
}

template <class Enum, std::size_t N>
std::expected<Enum, json::Error> read_enum(const json::Value& value, const std::array<std::string_view, N>& names,
                                           std::string_view expected) {
    auto index = json::get_unit_variant(value, names, expected);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<Enum>(*index);
}

template <class T, class Read>
std::expected<std::optional<T>, json::Error> optional_of(json::Value& value, Read&& read) {
    if (json::is_null(value)) return std::optional<T>{};
    auto v = read(value);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>{std::move(*v)};
}

std::expected<std::optional<std::uint32_t>, json::Error> optional_u32(json::Value& value) {
    return optional_of<std::uint32_t>(value, [](const json::Value& v) { return json::get<std::uint32_t>(v, "u32"); });
}

}  // namespace

bool is_redacted_engine_text(std::string_view text) noexcept {
    if (text.size() > RedactedEngineMessage::k_max_bytes) return false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto cp = next_code_point(text, i);
        if (!cp) return false;
        if (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return false;
    }
    return true;
}

std::expected<RedactedEngineMessage, std::string> RedactedEngineMessage::make(std::string_view text) {
    if (!is_redacted_engine_text(text)) return std::unexpected(std::string{k_invalid});
    return RedactedEngineMessage{std::string{text}};
}

RedactedEngineMessage RedactedEngineMessage::fixed(std::string_view text) {
    if (!is_redacted_engine_text(text)) core::fatal("a fixed engine message breaks the message rule");
    return RedactedEngineMessage{std::string{text}};
}

std::string TunnelError::text() const {
    return "tunnel operation failed (" + std::string{display_name(kind)} + ")";
}

void write_json(json::Writer& out, const EngineDiagnostic& d) {
    out.begin_object();
    out.key("failure").string(wire_name(d.failure));
    out.key("native_code");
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
    return read_enum<TunnelFailureKind>(value, k_failure_kind_names, "enum TunnelFailureKind");
}

std::expected<TunnelStage, json::Error> read_stage(const json::Value& value) {
    return read_enum<TunnelStage>(value, k_stage_names, "enum TunnelStage");
}

std::expected<StartupFailure, json::Error> read_startup_failure(const json::Value& value) {
    return read_enum<StartupFailure>(value, k_startup_failure_names, "enum StartupFailure");
}

std::expected<EngineDiagnostic, json::Error> read_engine_diagnostic(json::Value& value) {
    enum Field : std::size_t { failure, native_code, startup_message };
    json::FieldSet fields{"struct EngineDiagnostic", {"failure", "native_code", "startup_message"},
                          json::UnknownKeys::reject};
    EngineDiagnostic d;
    auto walked = fields.read(value, [&](std::size_t field, json::Value& v) -> std::expected<void, json::Error> {
        switch (field) {
            case failure: {
                auto f = read_startup_failure(v);
                if (!f) return std::unexpected(std::move(f.error()));
                d.failure = *f;
                return {};
            }
            case native_code: {
                auto c = optional_u32(v);
                if (!c) return std::unexpected(std::move(c.error()));
                d.native_code = *c;
                return {};
            }
            default: {
                if (json::is_null(v)) return {};
                if (v.type != json::Type::string) {
                    return std::unexpected(
                        json::invalid_type(v, "a control-free engine message of at most 512 UTF-8 bytes"));
                }
                auto message = RedactedEngineMessage::make(v.text.view());
                if (!message) return std::unexpected(json::Error{message.error(), v.end});
                d.startup_message = std::move(*message);
                return {};
            }
        }
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (auto r = fields.require(failure); !r) return std::unexpected(std::move(r.error()));
    return d;
}

std::expected<TunnelError, json::Error> read_tunnel_error(json::Value& value) {
    enum Field : std::size_t { kind, stage, native_code, exit_code, engine_diagnostic };
    json::FieldSet fields{"struct TunnelError", {"kind", "stage", "native_code", "exit_code", "engine_diagnostic"},
                          json::UnknownKeys::reject};
    TunnelError e;
    auto walked = fields.read(value, [&](std::size_t field, json::Value& v) -> std::expected<void, json::Error> {
        switch (field) {
            case kind: {
                auto k = read_failure_kind(v);
                if (!k) return std::unexpected(std::move(k.error()));
                e.kind = *k;
                return {};
            }
            case stage: {
                auto s = optional_of<TunnelStage>(v, [](const json::Value& x) { return read_stage(x); });
                if (!s) return std::unexpected(std::move(s.error()));
                e.stage = *s;
                return {};
            }
            case native_code:
            case exit_code: {
                auto c = optional_u32(v);
                if (!c) return std::unexpected(std::move(c.error()));
                (field == native_code ? e.native_code : e.exit_code) = *c;
                return {};
            }
            default: {
                auto d = optional_of<EngineDiagnostic>(v, [](json::Value& x) { return read_engine_diagnostic(x); });
                if (!d) return std::unexpected(std::move(d.error()));
                e.engine_diagnostic = std::move(*d);
                return {};
            }
        }
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (auto r = fields.require(kind); !r) return std::unexpected(std::move(r.error()));
    return e;
}

std::expected<TunnelError, json::Error> parse_tunnel_error(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return read_tunnel_error(*value);
}

}  // namespace korvelant::protocol
