#pragma once

// A tunnel lease as the service would answer it, for the tests of what is built from one.

#include <string_view>

#include "korvelant/core/tunnel/ip_address.hpp"
#include "korvelant/core/tunnel/tunnel_lease.hpp"
#include "korvelant/core/uuid.hpp"

namespace korvelant::testing {

// Issued 2031-01-01T00:00:00Z for five minutes, to the public key of the bytes 1 to 32, with the
// service's WireGuard endpoint at `endpoint`.
inline core::TunnelLeaseResponse sample_tunnel_lease(std::string_view endpoint = "185.1.2.3:51820") {
    core::TunnelLeaseResponse l;
    l.device_id = *core::Uuid::parse("6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a91");
    l.public_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
    l.ipv4 = *core::parse_ipv4("10.204.3.7");
    l.ipv6 = *core::parse_ipv6("fd42:6b76:6c6e::307");
    l.server_endpoint = *core::parse_socket_address(endpoint);
    l.server_public_key = "ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=";
    l.issued_at = *core::UtcTime::from_civil(2031, 1, 1, 0, 0, 0);
    l.expires_at = *l.issued_at.plus_seconds(300);
    return l;
}

}  // namespace korvelant::testing
