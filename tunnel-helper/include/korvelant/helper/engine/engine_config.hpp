#pragma once

// The sing-box configuration of one session, generated from the accepted tunnel lease, and the
// secret texts that the engine's diagnostics must never show.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "korvelant/core/secret.hpp"

namespace korvelant::helper {

inline constexpr std::size_t k_private_key_bytes = 32;
using PrivateKeyBytes = std::span<const std::uint8_t, k_private_key_bytes>;

// The secret texts of a session, in this order: the WireGuard private key as standard padded base64
// (the form the configuration holds), the same key as lower-case hexadecimal, and the probe password.
// Each wipes its buffer when released.
using RedactionValues = std::vector<core::SecretString>;

RedactionValues key_material_from_bytes(PrivateKeyBytes private_key, std::string_view probe_password);

}  // namespace korvelant::helper
