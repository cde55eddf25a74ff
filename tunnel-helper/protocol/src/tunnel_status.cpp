/*
 * Converts a TunnelStatus to JSON and back, and turns its two failure fields into one error.
 * write_json always writes all eight keys in a fixed order, with each absent optional written as
 * null; to_json runs it on a fresh writer and returns the text. parse_tunnel_status parses the
 * text and passes the value to read_tunnel_status. That function walks the object by field index,
 * rejects unknown keys and then requires the four non-optional fields. status_failure checks that
 * the failure kind and the optional detail agree before it reports an error.
 */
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
    // The expiry goes out as RFC 3339 text, the same form get_rfc3339 reads back in
    // read_tunnel_status.
    s.lease_expires_at ? out.string(core::format_rfc3339(*s.lease_expires_at)) : out.null();
    out.key("lease_valid_for_ms");
    s.lease_valid_for_ms ? out.number(*s.lease_valid_for_ms) : out.null();
    out.key("failure");
    s.failure ? out.string(wire_name(*s.failure)) : out.null();
    out.key("failure_detail");
    if (s.failure_detail) {
        // The detail is nested as a whole object through the TunnelError overload of write_json,
        // not flattened into this object.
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
    // The enumerators must stay in the same order as the names given to FieldSet, because the read
    // callback gets a position in that list and compares it with these values.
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
    // The callback gets one call for each key found. Each case stores into the struct through
    // json::put, and the Step that put returns tells the walk whether the value fitted.
    auto walked = fields.read(value, [&](std::size_t field, json::Value& v) -> json::Step {
        switch (field) {
            case interface_name: return json::put(s.interface_name, json::read_string(v));
            case ready: return json::put(s.ready, json::get_bool(v));
            case tcp_verified: return json::put(s.tcp_verified, json::get_bool(v));
            case udp_verified: return json::put(s.udp_verified, json::get_bool(v));
            case lease_expires_at: return json::put(s.lease_expires_at, json::optional(v, json::get_rfc3339));
            case lease_valid_for_ms:
                return json::put(s.lease_valid_for_ms, json::optional(v, json::read_uint<std::uint64_t>));
            case failure: return json::put(s.failure, json::optional(v, read_failure_kind));
            // Only failure_detail is left for the default case. Adding a field means adding its
            // enumerator, its name and a case here, so it does not fall into this branch.
            default: return json::put(s.failure_detail, json::optional(v, read_tunnel_error));
        }
    });
    // An error from the walk, such as a wrong type or an unknown key, is returned before the
    // required-field check runs.
    if (!walked) return std::unexpected(std::move(walked.error()));
    // Only these four fields must be present. The lease and failure fields may be left out, and
    // then they stay empty in s.
    if (auto r = fields.require({interface_name, ready, tcp_verified, udp_verified}); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return s;
}

std::expected<TunnelStatus, json::Error> parse_tunnel_status(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return read_tunnel_status(*value);
}

// Four outcomes. Neither field set gives no error. A detail without a kind is a protocol error. A
// kind without a detail gives TunnelError::of(kind). When both are set their kinds must match,
// otherwise the result is a protocol error. For example, failure set to kind K with
// failure_detail->kind also K returns the detail itself.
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
