#pragma once

// The sing-box configuration of one session, generated from the accepted tunnel lease: the engine
// makes the tunnel interface, sends every connection of the Discord client's processes (known by
// their executable paths) and of the helper's own probes into one WireGuard endpoint, and lets
// everything else leave directly, the host's name lookups (port 53) included, Discord's among them. Also the secret texts that the engine's diagnostics must never show.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "korvelant/core/json.hpp"
#include "korvelant/core/secret.hpp"
#include "korvelant/core/time.hpp"
#include "korvelant/core/tunnel/tunnel_lease.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::helper {

inline constexpr std::size_t k_private_key_bytes = 32;
using PrivateKeyBytes = std::span<const std::uint8_t, k_private_key_bytes>;

// The two addresses of the tunnel inbound; the second goes when the host has
// no IPv6 default route.
inline constexpr std::string_view k_tunnel_inbound_ipv4 = "198.18.255.1/30";
inline constexpr std::string_view k_tunnel_inbound_ipv6 = "fdfe:6b76:6c6e::1/126";

// The configuration as a tree: every object's members are written sorted by name, whatever order
// they were added in, so a change made after building lands where the file format wants it.
struct EngineConfig {
    core::json::Value root;
};

// The configuration for the lease at the server time `now`. The lease is checked again first (with
// its own public key as the expected one, so that every other rule applies again) and its endpoint
// must be public: {entitlement} otherwise, and nothing is built.
std::expected<EngineConfig, protocol::TunnelError> build_engine_config(const core::TunnelLeaseResponse& lease,
                                                                        const core::UtcTime& now,
                                                                        PrivateKeyBytes private_key,
                                                                        std::string_view interface_name,
                                                                        std::uint16_t probe_port,
                                                                        std::string_view probe_password);

// The bytes the engine reads: compact JSON, members in ascending byte order at every level, no final
// line feed. A secret, since it holds the private key and the probe password. Fails only on a tree
// that was changed into one that cannot be written unambiguously.
std::expected<core::SecretString, core::json::Error> serialize_engine_config(const EngineConfig& config);

// The secret texts of a session, in this order: the WireGuard private key as standard padded base64
// (the form the configuration holds), the same key as lower-case hexadecimal, and the probe password.
// Each wipes its buffer when released.
using RedactionValues = std::vector<core::SecretString>;

RedactionValues key_material_from_bytes(PrivateKeyBytes private_key, std::string_view probe_password);

}  // namespace korvelant::helper
