/*
 * Creates, validates, serializes and reads SessionRequest records. new_session_request generates a
 * fresh 32-byte nonce, fills in the fields and validates them, wiping the secrets if validation
 * fails. read_session_request only parses, so its result still needs validate_session_request.
 * decode_key32 is the strict decoder for 32-byte base64 values that the authentication code also
 * uses.
 */
#include "korvelant/protocol/session_request.hpp"

#include <algorithm>

#include "korvelant/core/crypto.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/core/json.hpp"

#ifndef KORVELANT_API_BASE_URL
#error "the build defines KORVELANT_API_BASE_URL"
#endif

namespace korvelant::protocol {

namespace json = core::json;

namespace {

// The macro must expand to a string literal, because it initializes a constexpr string_view.
constexpr std::string_view k_builtin_api_base_url = KORVELANT_API_BASE_URL;
constexpr std::size_t k_key_bytes = 32;

std::unexpected<TunnelError> refused() { return std::unexpected(TunnelError::protocol()); }

// Printable ASCII without space: 33 is '!' and 126 is '~'.
bool is_token_byte(char c) noexcept {
    const auto b = static_cast<unsigned char>(c);
    return b >= 33 && b <= 126;
}

// The nonce as the validation reads it: base64 first (its own failure), then length and spelling.
struct NonceCheck {
    // True once base64 decoding succeeds.
    bool decodes = false;
    // True only if the decoded bytes are also 32 long, canonically spelled and not all zero.
    bool usable = false;
};

NonceCheck check_nonce(std::string_view text) {
    auto bytes = core::base64_decode(text);
    if (!bytes) return {};
    // Decodes but has the wrong length, so decodes is true and usable false.
    if (bytes->size() != k_key_bytes) return {true, false};
    const core::SecretString again = core::base64_encode_secret(*bytes);
    // The same canonical-spelling rule that decode_key32 applies.
    if (again.view() != text) return {true, false};
    const bool all_zero = std::all_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b == 0; });
    return {true, !all_zero};
}

}  // namespace

std::string_view builtin_api_base_url() noexcept { return k_builtin_api_base_url; }

// 32 bytes encode to 44 characters ending in a single '='. Any other text that decodes to 32 bytes
// differs from the re-encoding and is refused.
std::expected<core::SecretBytes, TunnelError> decode_key32(std::string_view text) {
    auto bytes = core::base64_decode(text);
    if (!bytes || bytes->size() != k_key_bytes) return refused();
    // The decoder is strict already; comparing the re-encoding keeps this rule independent of it.
    const core::SecretString again = core::base64_encode_secret(*bytes);
    if (again.view() != text) return refused();
    return std::move(*bytes);
}

std::expected<void, TunnelError> validate_session_request(const SessionRequest& request,
                                                          std::string_view expected_api_base_url) {
    // Every check returns the same refusal, so the order only decides which check stops first, not
    // the result.
    const NonceCheck nonce = check_nonce(request.control_nonce.view());
    if (!nonce.decodes) return refused();
    if (request.version != k_session_request_version || request.control_port == 0) return refused();
    if (!nonce.usable) return refused();
    const std::string_view token = request.device_token.view();
    // The token must be between 1 and k_max_device_token_bytes bytes long.
    if (token.empty() || token.size() > k_max_device_token_bytes) return refused();
    if (!std::all_of(token.begin(), token.end(), is_token_byte)) return refused();
    // An exact string comparison with no normalization, so a difference of a trailing slash is
    // refused.
    if (request.api_base_url != expected_api_base_url) return refused();
    return {};
}

std::expected<SessionRequest, TunnelError> new_session_request(std::uint16_t control_port,
                                                               core::SecretString device_token,
                                                               std::string api_base_url,
                                                               std::string_view accepted_api_base_url) {
    // The raw key is wiped right after encoding, so only its base64 copy survives, inside the
    // request.
    core::SecretBytes key(k_key_bytes);
    core::random_bytes(key);
    SessionRequest request;
    request.version = k_session_request_version;
    request.control_port = control_port;
    request.control_nonce = core::base64_encode_secret(key);
    request.device_token = std::move(device_token);
    request.api_base_url = std::move(api_base_url);
    core::secure_wipe(key.data(), key.size());
    // The request can still fail here, for instance on a bad token, port 0 or a URL other than the
    // accepted one, and its secrets are then wiped before returning.
    if (auto valid = validate_session_request(request, accepted_api_base_url); !valid) {
        wipe_session_request(request);
        return std::unexpected(valid.error());
    }
    return request;
}

core::SecretString to_json(const SessionRequest& request) {
    json::Writer out;
    out.begin_object();
    out.key("version").number(request.version);
    out.key("control_port").number(request.control_port);
    out.key("control_nonce").string(request.control_nonce.view());
    out.key("device_token").string(request.device_token.view());
    out.key("api_base_url").string(request.api_base_url);
    out.end_object();
    return out.take();
}

std::expected<SessionRequest, TunnelError> read_session_request(std::string_view text) {
    auto tree = json::parse(text);
    if (!tree) return refused();
    enum Field : std::size_t { version, control_port, control_nonce, device_token, api_base_url };
    json::FieldSet fields{"struct SessionRequest",
                          {"version", "control_port", "control_nonce", "device_token", "api_base_url"},
                          json::UnknownKeys::reject};
    SessionRequest request;
    auto read = fields.read(*tree, [&](std::size_t index, json::Value& value) -> json::Step {
        switch (index) {
            case version: return json::put(request.version, json::read_uint<std::uint8_t>(value));
            case control_port: return json::put(request.control_port, json::read_uint<std::uint16_t>(value));
            case control_nonce: return json::put(request.control_nonce, json::read_secret(value));
            case device_token: return json::put(request.device_token, json::read_secret(value));
            default: return json::put(request.api_base_url, json::read_string(value));
        }
    });
    // Parse, field and missing-key errors all become one refusal, and all five keys are required;
    // the values are not validated here.
    if (!read || !fields.require_all()) return refused();
    return request;
}

// Clears the nonce, token and URL strings; version and port are left unchanged.
void wipe_session_request(SessionRequest& request) noexcept {
    request.control_nonce.clear();
    request.device_token.clear();
    request.api_base_url.clear();
}

}  // namespace korvelant::protocol
