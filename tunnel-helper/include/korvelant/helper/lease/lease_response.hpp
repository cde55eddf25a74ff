#pragma once

// The service's answer to a tunnel lease request, read from and written as JSON.

#include <expected>
#include <string_view>

#include "korvelant/core/json.hpp"
#include "korvelant/core/tunnel/tunnel_lease.hpp"

namespace korvelant::helper {

// An object with the eight fields, or an array of the eight values in their order; nothing but white
// space around it. Unknown fields are passed over, but no field, known or not, may come twice.
// Addresses must be in their text forms (see ip_address.hpp), times RFC 3339.
std::expected<core::TunnelLeaseResponse, core::json::Error> read_tunnel_lease_response(std::string_view text);

// The eight fields in their order, addresses and times in their canonical text.
void write_json(core::json::Writer& out, const core::TunnelLeaseResponse& lease);

}  // namespace korvelant::helper
