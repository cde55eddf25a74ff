#pragma once

// A tunnel lease as the service answers it, and the three checks that decide whether the helper may
// use one. The checks are pure and answer only yes or no; each caller chooses what a "no" becomes.

#include <cstdint>
#include <string>
#include <string_view>

#include "korvelant/core/time.hpp"
#include "korvelant/core/tunnel/ip_address.hpp"
#include "korvelant/core/uuid.hpp"

namespace korvelant::core {

// The service's answer to a tunnel lease request, its eight fields in their order.
struct TunnelLeaseResponse {
    Uuid device_id;
    std::string public_key;  // our public key as the service recorded it
    Ipv4Address ipv4;        // our tunnel address, inside 10.204.0.0/16
    Ipv6Address ipv6;        // our tunnel address, inside fd42:6b76:6c6e::/48
    SocketAddress server_endpoint;
    std::string server_public_key;
    UtcTime issued_at = *UtcTime::from_parts(0, 0);
    UtcTime expires_at = *UtcTime::from_parts(0, 0);

    bool operator==(const TunnelLeaseResponse&) const = default;
};

// The longest a lease may live, and how far its issue may lie ahead of the service's time.
inline constexpr std::int64_t k_max_lease_lifetime_seconds = 600;
inline constexpr std::int64_t k_max_issue_ahead_seconds = 60;

// True when every rule holds, checked in this order: `public_key` equals `our_public_key` byte for
// byte; both keys are canonical WireGuard keys; `ipv4` is 10.204.x.y with host part 2..65534; `ipv6`
// is fd42:6b76:6c6e:: with that host part in its last 16 bits and zeros between; the endpoint has a
// port, is not the unspecified address and not multicast; `issued_at` is at most 60 s after `now`;
// `expires_at` lies after `now` and after `issued_at`, and at most 600 s after `issued_at`. A sum
// that leaves the time range answers false.
bool validate_tunnel_lease(const TunnelLeaseResponse& lease, const UtcTime& now, std::string_view our_public_key);

// Standard padded base64 of 32 bytes that are not all zero, in its one canonical spelling.
bool is_canonical_wireguard_key(std::string_view text);

// A public unicast address. IPv4: none of the private, shared, loopback, link-local, documentation,
// benchmarking and 6to4 relay ranges, all of 192.0.0.0/16, nor anything from 224.0.0.0 up. IPv6: inside
// 2000::/3 and outside 2002::/16, 2001::/23, 2001:db8::/32 and all of 3fff::/16.
bool is_public_ip(const IpAddress& address);

}  // namespace korvelant::core
