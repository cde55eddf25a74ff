#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include "korvelant/core/secret.hpp"

namespace korvelant::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);

// Incremental SHA-256 for data that arrives in pieces (files, downloads).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> data);
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// HMAC-SHA256 over the concatenation of the parts.
using HmacDigest = std::array<std::uint8_t, 32>;
HmacDigest hmac_sha256(std::span<const std::uint8_t> key,
                       std::initializer_list<std::span<const std::uint8_t>> parts);

// Constant-time comparison of two equal-length byte strings; false when the lengths differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// Fills the buffer from the system's random source. A failure of the source ends the process.
void random_bytes(std::span<std::uint8_t> out) noexcept;

struct X25519KeyPair {
    SecretBytes private_key;  // 32 bytes
    std::array<std::uint8_t, 32> public_key;
};

X25519KeyPair x25519_generate();
// The public key of a 32-byte private key; nothing for a key of another length.
std::optional<std::array<std::uint8_t, 32>> x25519_public_key(std::span<const std::uint8_t> private_key);

// OpenSSL set up without reading any configuration file. Idempotent; called by the other functions.
void init_openssl() noexcept;

}  // namespace korvelant::core
