/*
 * Wipes memory through OPENSSL_cleanse so the write is not optimised away.
 */
#include "korvelant/core/secret.hpp"

#include <openssl/crypto.h>

namespace korvelant::core {

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace korvelant::core
