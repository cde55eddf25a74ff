#pragma once

// The session request: what the desktop program hands the helper it starts, through a private
// file: where to call back, the session key, the device token and the service API base URL.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "korvelant/core/secret.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::protocol {

// The service API base URL built into the shipped programs (the build's KORVELANT_API_BASE_URL):
// the production profile's. A request naming any other base than the program profile's is refused,
// so an API override in the desktop program's environment can never steer the root helper's
// requests.
std::string_view builtin_api_base_url() noexcept;

inline constexpr std::uint8_t k_session_request_version = 1;
inline constexpr std::size_t k_max_device_token_bytes = 4096;

struct SessionRequest {
    std::uint8_t version = k_session_request_version;
    std::uint16_t control_port = 0;   // on 127.0.0.1; never 0
    core::SecretString control_nonce;  // the 32-byte session key, canonical padded base64
    core::SecretString device_token;   // 1..4096 bytes, each 33..126
    std::string api_base_url;          // exactly the program profile's base

    bool operator==(const SessionRequest&) const = default;
};

// A fresh request with a new random session key, validated against `accepted_api_base_url` (the
// program profile's base; no default, so no caller can fall back to the built-in one unseen). Fails
// with {protocol} when the port, the token or the URL is refused; the secrets are wiped.
std::expected<SessionRequest, TunnelError> new_session_request(std::uint16_t control_port,
                                                               core::SecretString device_token,
                                                               std::string api_base_url,
                                                               std::string_view accepted_api_base_url);

// {protocol} unless: the nonce is base64, version 1, port not 0, the nonce 32 bytes in its one
// canonical spelling and not all zero, the token 1..4096 bytes of 33..126, and the API base equal
// byte for byte to `expected_api_base_url`, the program profile's base.
std::expected<void, TunnelError> validate_session_request(const SessionRequest& request,
                                                          std::string_view expected_api_base_url);

// Exactly 32 bytes from canonical padded base64 (44 characters), or {protocol}. Accepts 32 zero
// bytes. The result wipes itself on release.
std::expected<core::SecretBytes, TunnelError> decode_key32(std::string_view text);

// Compact JSON, keys in field order. The text carries the secrets and wipes itself.
core::SecretString to_json(const SessionRequest& request);

// Reads a request file's text: one object with exactly the five keys, `version` within 8 bits and
// `control_port` within 16; nothing but whitespace after it. Any failure is {protocol}. The result
// still needs `validate_session_request`.
std::expected<SessionRequest, TunnelError> read_session_request(std::string_view text);

// Releases the request's contents, the two secrets wiped over their whole buffers. Destruction wipes
// them too; this is for a request that must be emptied while it is still in scope.
void wipe_session_request(SessionRequest& request) noexcept;

}  // namespace korvelant::protocol
