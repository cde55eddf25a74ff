#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "korvelant/core/secret.hpp"

namespace korvelant::runtime {

// The one entry the program keeps in the system secret store.
inline constexpr std::string_view k_secret_service_name = "local.korvelant.desktop";
inline constexpr std::string_view k_secret_account_name = "device_credentials";

struct SecretStoreError {
    enum class Kind : std::uint8_t {
        no_entry,  // the store answered: there is no such entry
        failed,    // unreachable, locked, refused or cancelled
    };
    Kind kind = Kind::failed;
    std::string message;  // the store's own English text; never holds the secret
};

// The device credentials' entry in a secret store, as plain blocking calls. Callers run a whole
// load, save or delete on the blocking pool, never on the GUI thread: a call may wait for the
// session bus or for an unlock prompt, up to the store's time limit.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The entry's secret text; no_entry when there is none.
    virtual std::expected<core::SecretString, SecretStoreError> read_secret() = 0;
    // Creates or replaces the entry.
    virtual std::expected<void, SecretStoreError> write_secret(const core::SecretString& secret) = 0;
    // Removes the entry; no_entry when there was none.
    virtual std::expected<void, SecretStoreError> delete_secret() = 0;
};

// How long one call may wait, an unlock prompt included, before it is cancelled.
inline constexpr std::chrono::milliseconds k_secret_store_time_limit{60'000};

// The Secret Service on the session bus (gnome-keyring, KWallet and others), entry `service` =
// k_secret_service_name and `account` = k_secret_account_name.
std::shared_ptr<SecretStore> make_secret_service_store(
    std::chrono::milliseconds time_limit = k_secret_store_time_limit);

}  // namespace korvelant::runtime
