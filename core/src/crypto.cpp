/*
 * Wraps OpenSSL for SHA-256, HMAC-SHA256, constant-time comparison and X25519 key pairs, and reads
 * random bytes straight from the kernel. Each entry point first runs the once-only library start,
 * and every library failure other than a wrong key size ends the process through fatal() instead
 * of returning an error.
 */
#include "korvelant/core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/random.h>

#include <cerrno>
#include <optional>

#include "korvelant/core/fatal.hpp"

namespace korvelant::core {

void init_openssl() noexcept {
    // A root program must not read an OpenSSL configuration file named by its environment.
    static const bool done = [] {
        return OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    }();
    if (!done) fatal("OpenSSL initialisation failed");
}

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
};

// The context is initialised for SHA-256 here, so update() and finish() can be called straight
// away.
Sha256::Sha256() : state_(std::make_unique<State>()) {
    init_openssl();
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
        fatal("SHA-256 is unavailable");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::span<const std::uint8_t> data) {
    if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) fatal("SHA-256 update failed");
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int size = 0;
    // The digest length is checked too, so a result shorter than the array never leaves this
    // function partly filled.
    if (EVP_DigestFinal_ex(state_->ctx, out.data(), &size) != 1 || size != out.size()) {
        fatal("SHA-256 final failed");
    }
    return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256 h;
    h.update(data);
    return h.finish();
}

HmacDigest hmac_sha256(std::span<const std::uint8_t> key,
                       std::initializer_list<std::span<const std::uint8_t>> parts) {
    init_openssl();
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr, key.data(), key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The key is set up as a raw HMAC key, and the parts are hashed one after another as if
    // joined, so {a, b} gives the same result as one span holding a followed by b.
    if (pkey == nullptr || ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) != 1) {
        fatal("HMAC-SHA256 is unavailable");
    }
    for (const auto part : parts) {
        if (EVP_DigestSignUpdate(ctx, part.data(), part.size()) != 1) fatal("HMAC-SHA256 update failed");
    }
    HmacDigest out{};
    std::size_t size = out.size();
    if (EVP_DigestSignFinal(ctx, out.data(), &size) != 1 || size != out.size()) {
        fatal("HMAC-SHA256 final failed");
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    // Only the contents are compared in constant time; a length difference answers false at once.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) noexcept {
    // The kernel's source directly: nothing in user space to seed, fork or misconfigure.
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped;
        // an interrupted call is retried, and any other failure or a zero return ends the process.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fatal("the system random source failed");
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::array<std::uint8_t, 32>> x25519_public_key(std::span<const std::uint8_t> private_key) {
    // A wrong length is the only answer without a key; every other failure is fatal.
    if (private_key.size() != 32) return std::nullopt;
    init_openssl();
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
    if (pkey == nullptr) fatal("X25519 is unavailable");
    std::array<std::uint8_t, 32> pub{};
    std::size_t size = pub.size();
    const bool ok = EVP_PKEY_get_raw_public_key(pkey, pub.data(), &size) == 1 && size == pub.size();
    EVP_PKEY_free(pkey);
    if (!ok) fatal("X25519 public key derivation failed");
    return pub;
}

X25519KeyPair x25519_generate() {
    X25519KeyPair pair;
    pair.private_key.resize(32);
    random_bytes(pair.private_key);
    // Clamp as RFC 7748 does, so the stored private key is the scalar actually used.
    pair.private_key[0] &= 248;
    pair.private_key[31] &= 127;
    pair.private_key[31] |= 64;
    // The private key is always 32 bytes here, so the size check cannot fail and the dereference
    // always has a value.
    pair.public_key = *x25519_public_key(pair.private_key);
    return pair;
}

}  // namespace korvelant::core
