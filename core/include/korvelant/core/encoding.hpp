#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvelant/core/secret.hpp"

namespace korvelant::core {

// Standard base64 with padding (RFC 4648, section 4).
std::string base64_encode(std::span<const std::uint8_t> bytes);
SecretString base64_encode_secret(std::span<const std::uint8_t> bytes);

// Strict decoding: standard alphabet only, padding required, the unused low bits of the last
// symbol zero. Together these mean every accepted text is the one encoding of its bytes.
std::optional<SecretBytes> base64_decode(std::string_view text);

// Lower-case hexadecimal.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// The same, written straight into a secret buffer, for keys.
SecretString hex_lower_secret(std::span<const std::uint8_t> bytes);

// Two hex digits a byte, either case accepted.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// True when the text is exactly `length` characters from 0-9 and a-f.
bool is_lower_hex(std::string_view text, std::size_t length) noexcept;

}  // namespace korvelant::core
