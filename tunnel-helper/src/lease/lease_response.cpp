/*
 * Reads and writes the lease answer as JSON. read_tunnel_lease_response accepts either an array of
 * exactly eight values in k_fields order or an object keyed by those names. Both shapes fill the
 * same TunnelLeaseResponse through read_field, keyed by each field's index. write_json emits the
 * object form with the same keys in the same order, writing addresses and times as text.
 */
#include "korvelant/helper/lease/lease_response.hpp"

#include <array>

namespace korvelant::helper {

namespace json = core::json;

namespace {

// Array positions, FieldSet indices, read_field's cases and write_json all share this order, so
// changing one means changing them all.
constexpr std::array<std::string_view, 8> k_fields{
    "device_id", "public_key", "ipv4", "ipv6", "server_endpoint", "server_public_key", "issued_at", "expires_at"};

// A string read by `parse`, which answers nothing for a text it refuses.
template <class T, class Parse>
json::Read<T> address(const json::Value& v, Parse parse, std::string_view expected) {
    auto text = json::get_string(v, expected);
    if (!text) return std::unexpected(std::move(text.error()));
    auto parsed = parse(*text);
    // A non-string keeps get_string's error, and a string that parse refuses becomes an
    // invalid_value error naming what was expected.
    if (!parsed) return std::unexpected(json::invalid_value(v, expected));
    return *parsed;
}

json::Step read_field(core::TunnelLeaseResponse& out, std::size_t index, json::Value& v) {
    switch (index) {
        case 0: return json::put(out.device_id, json::read_uuid(v));
        case 1: return json::put(out.public_key, json::read_string(v));
        case 2: return json::put(out.ipv4, address<core::Ipv4Address>(v, core::parse_ipv4, "an IPv4 address"));
        case 3: return json::put(out.ipv6, address<core::Ipv6Address>(v, core::parse_ipv6, "an IPv6 address"));
        case 4:
            return json::put(out.server_endpoint,
                             address<core::SocketAddress>(v, core::parse_socket_address, "a socket address"));
        case 5: return json::put(out.server_public_key, json::read_string(v));
        case 6: return json::put(out.issued_at, json::get_rfc3339(v));
        // This case handles index 7, expires_at; any higher index would land here too.
        default: return json::put(out.expires_at, json::get_rfc3339(v));
    }
}

}  // namespace

std::expected<core::TunnelLeaseResponse, json::Error> read_tunnel_lease_response(std::string_view text) {
    auto tree = json::parse(text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    core::TunnelLeaseResponse out;
    if (tree->type == json::Type::array) {
        // An array of any other length is refused with its count and the array's end position, as
        // in "invalid length 7, ...".
        if (tree->items.size() != k_fields.size()) {
            return std::unexpected(json::Error{"invalid length " + std::to_string(tree->items.size()) +
                                                   ", expected struct TunnelLeaseResponse with 8 elements",
                                               tree->end});
        }
        for (std::size_t i = 0; i < k_fields.size(); ++i) {
            // The first bad element ends reading with its error.
            if (auto read = read_field(out, i, tree->items[i]); !read) return std::unexpected(std::move(read.error()));
        }
        return out;
    }
    json::FieldSet fields{"struct TunnelLeaseResponse",
                          {k_fields[0], k_fields[1], k_fields[2], k_fields[3], k_fields[4], k_fields[5], k_fields[6],
                           k_fields[7]},
                          json::UnknownKeys::skip_once};
    // The callback receives each known key's index and value, so the object form reuses
    // read_field.
    auto walked = fields.read(*tree, [&](std::size_t i, json::Value& v) { return read_field(out, i, v); });
    if (!walked) return std::unexpected(std::move(walked.error()));
    // Every one of the eight keys must have appeared.
    if (auto done = fields.require_all(); !done) return std::unexpected(std::move(done.error()));
    return out;
}

void write_json(json::Writer& out, const core::TunnelLeaseResponse& lease) {
    out.begin_object();
    out.key(k_fields[0]).string(lease.device_id.to_string());
    out.key(k_fields[1]).string(lease.public_key);
    out.key(k_fields[2]).string(core::to_string(lease.ipv4));
    out.key(k_fields[3]).string(core::to_string(lease.ipv6));
    out.key(k_fields[4]).string(core::to_string(lease.server_endpoint));
    out.key(k_fields[5]).string(lease.server_public_key);
    out.key(k_fields[6]).string(core::format_rfc3339(lease.issued_at));
    out.key(k_fields[7]).string(core::format_rfc3339(lease.expires_at));
    out.end_object();
}

}  // namespace korvelant::helper
