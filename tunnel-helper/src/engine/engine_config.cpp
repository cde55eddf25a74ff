#include "korvelant/helper/engine/engine_config.hpp"

#include "korvelant/core/encoding.hpp"

namespace korvelant::helper {

namespace {

// Written digit by digit into the secret buffer: core::hex_lower answers a plain string, which would
// leave a copy of the key behind.
core::SecretString hex_secret(std::span<const std::uint8_t> bytes) {
    static constexpr char k_digits[] = "0123456789abcdef";
    core::SecretString out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(k_digits[b >> 4]);
        out.push_back(k_digits[b & 0x0F]);
    }
    return out;
}

}  // namespace

RedactionValues key_material_from_bytes(PrivateKeyBytes private_key, std::string_view probe_password) {
    RedactionValues values;
    values.reserve(3);
    values.push_back(core::base64_encode_secret(private_key));
    values.push_back(hex_secret(private_key));
    values.emplace_back(probe_password);
    return values;
}

}  // namespace korvelant::helper
