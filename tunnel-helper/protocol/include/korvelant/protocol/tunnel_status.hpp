#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "korvelant/core/json.hpp"
#include "korvelant/core/time.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::protocol {

// What the helper reports in its `status` and `checked` events.
struct TunnelStatus {
    std::string interface_name;
    bool ready = false;
    bool tcp_verified = false;
    bool udp_verified = false;
    std::optional<core::UtcTime> lease_expires_at;
    std::optional<std::uint64_t> lease_valid_for_ms;
    std::optional<TunnelFailureKind> failure;
    std::optional<TunnelError> failure_detail;

    bool operator==(const TunnelStatus&) const = default;
};

// All eight keys always, absent values as null.
void write_json(core::json::Writer& out, const TunnelStatus& status);
std::string to_json(const TunnelStatus& status);

std::expected<TunnelStatus, core::json::Error> read_tunnel_status(core::json::Value& value);
std::expected<TunnelStatus, core::json::Error> parse_tunnel_status(std::string_view text);

// The one failure a status reports; disagreement between `failure` and `failure_detail` is itself
// a protocol failure.
std::optional<TunnelError> status_failure(const TunnelStatus& status);

}  // namespace korvelant::protocol
