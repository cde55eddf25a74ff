#include "korvelant/protocol/tunnel_status.hpp"

namespace korvelant::protocol {

namespace json = core::json;

void write_json(json::Writer& out, const TunnelStatus& s) {
    out.begin_object();
    out.key("interface_name").string(s.interface_name);
    out.key("ready").boolean(s.ready);
    out.key("tcp_verified").boolean(s.tcp_verified);
    out.key("udp_verified").boolean(s.udp_verified);
    out.key("lease_expires_at");
    s.lease_expires_at ? out.string(core::format_rfc3339(*s.lease_expires_at)) : out.null();
    out.key("lease_valid_for_ms");
    s.lease_valid_for_ms ? out.number(*s.lease_valid_for_ms) : out.null();
    out.key("failure");
    s.failure ? out.string(wire_name(*s.failure)) : out.null();
    out.key("failure_detail");
    if (s.failure_detail) {
        write_json(out, *s.failure_detail);
    } else {
        out.null();
    }
    out.end_object();
}

std::string to_json(const TunnelStatus& status) {
    json::Writer out;
    write_json(out, status);
    return out.take_string();
}

std::expected<TunnelStatus, json::Error> read_tunnel_status(json::Value& value) {
    enum Field : std::size_t {
        interface_name,
        ready,
        tcp_verified,
        udp_verified,
        lease_expires_at,
        lease_valid_for_ms,
        failure,
        failure_detail
    };
    json::FieldSet fields{"struct TunnelStatus",
                          {"interface_name", "ready", "tcp_verified", "udp_verified", "lease_expires_at",
                           "lease_valid_for_ms", "failure", "failure_detail"},
                          json::UnknownKeys::reject};
    TunnelStatus s;
    auto walked = fields.read(value, [&](std::size_t field, json::Value& v) -> std::expected<void, json::Error> {
        switch (field) {
            case interface_name: {
                auto name = json::get_string(v);
                if (!name) return std::unexpected(std::move(name.error()));
                s.interface_name = std::string{*name};
                return {};
            }
            case ready:
            case tcp_verified:
            case udp_verified: {
                auto b = json::get_bool(v);
                if (!b) return std::unexpected(std::move(b.error()));
                (field == ready ? s.ready : field == tcp_verified ? s.tcp_verified : s.udp_verified) = *b;
                return {};
            }
            case lease_expires_at: {
                if (json::is_null(v)) return {};
                auto t = json::get_rfc3339(v);
                if (!t) return std::unexpected(std::move(t.error()));
                s.lease_expires_at = *t;
                return {};
            }
            case lease_valid_for_ms: {
                if (json::is_null(v)) return {};
                auto ms = json::get<std::uint64_t>(v, "u64");
                if (!ms) return std::unexpected(std::move(ms.error()));
                s.lease_valid_for_ms = *ms;
                return {};
            }
            case failure: {
                if (json::is_null(v)) return {};
                auto k = read_failure_kind(v);
                if (!k) return std::unexpected(std::move(k.error()));
                s.failure = *k;
                return {};
            }
            default: {
                if (json::is_null(v)) return {};
                auto e = read_tunnel_error(v);
                if (!e) return std::unexpected(std::move(e.error()));
                s.failure_detail = std::move(*e);
                return {};
            }
        }
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    for (const std::size_t required : {interface_name, ready, tcp_verified, udp_verified}) {
        if (auto r = fields.require(required); !r) return std::unexpected(std::move(r.error()));
    }
    return s;
}

std::expected<TunnelStatus, json::Error> parse_tunnel_status(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return read_tunnel_status(*value);
}

std::optional<TunnelError> status_failure(const TunnelStatus& status) {
    if (!status.failure) {
        if (status.failure_detail) return TunnelError::protocol();
        return std::nullopt;
    }
    if (!status.failure_detail) return TunnelError::of(*status.failure);
    if (status.failure_detail->kind != *status.failure) return TunnelError::protocol();
    return *status.failure_detail;
}

}  // namespace korvelant::protocol
