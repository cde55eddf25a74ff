#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "korvelant/core/json.hpp"
#include "korvelant/core/secret.hpp"
#include "korvelant/runtime/store/secret_store.hpp"
#include "korvelant/runtime/store/store_error.hpp"

namespace korvelant::runtime {

// The two secrets of an activated device. Never logged, shown or written to config.json.
struct StoredSecrets {
    std::optional<core::SecretString> device_token;
    std::optional<core::SecretString> lease_token;

    bool empty() const noexcept { return !device_token && !lease_token; }
    bool operator==(const StoredSecrets&) const = default;
};

inline constexpr std::string_view k_credentials_file_name = "credentials.json";
// A larger credentials.json is not ours and is never read.
inline constexpr std::size_t k_credentials_file_max_size = 65536;

// Compact JSON, no whitespace: {"device_token":<string|null>,"lease_token":<string|null>}.
core::SecretString encode_stored_secrets(const StoredSecrets& secrets);

// The object form (unknown keys skipped, missing keys absent, a repeated key an error) or an
// array of exactly two values in field order; whitespace around either.
std::expected<StoredSecrets, core::json::Error> parse_stored_secrets(std::string_view text);

// Where the credentials live: the secret store when there is one, and the private file
// `config_dir`/credentials.json as the fallback. Without a secret store only the file is used.
//
// A credentials.json that passes its checks always holds the newest record: a save writes it only
// when the secret store could not take the record (or an older file could not be removed), and a
// delete the secret store could not carry out writes the empty record there. Loading therefore
// prefers the file, and moves its record into the secret store as soon as that answers.
struct CredentialsStore {
    std::filesystem::path config_dir;
    std::shared_ptr<SecretStore> secret_store;
};

// Never fails: every problem ends in the next source or in the empty record, without a message.
StoredSecrets load_stored_secrets(const CredentialsStore& store);

// Io when neither the secret store nor the file could take the record.
std::expected<void, StoreError> save_stored_secrets(const CredentialsStore& store, const StoredSecrets& secrets);

// Empties both places. Io when the file could be neither removed nor, for an entry the secret
// store could not delete, overwritten with the empty record.
std::expected<void, StoreError> delete_stored_secrets(const CredentialsStore& store);

}  // namespace korvelant::runtime
