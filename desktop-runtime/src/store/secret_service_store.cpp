// The Secret Service client, through libsecret. GLib and libsecret stay inside this file.

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "korvelant/runtime/store/secret_store.hpp"

namespace korvelant::runtime {

namespace {

// Entries are matched by these two attributes only, so an entry written by another client under
// another schema name is still found.
const SecretSchema k_schema = {
    "local.korvelant.desktop.DeviceCredentials",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

const std::string k_service{k_secret_service_name};
const std::string k_account{k_secret_account_name};
constexpr const char* k_label = "korvelant device credentials";

// One call's cancellation: a locked collection makes the store raise an unlock prompt, and the
// blocking call would wait for it without end. The time limit cancels the call instead.
class CallLimit {
public:
    explicit CallLimit(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()), watcher_([this, limit] {
              std::unique_lock lock{mutex_};
              if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) {
                  g_cancellable_cancel(cancellable_);
              }
          }) {}
    CallLimit(const CallLimit&) = delete;
    CallLimit& operator=(const CallLimit&) = delete;
    ~CallLimit() {
        {
            std::lock_guard lock{mutex_};
            done_ = true;
        }
        done_changed_.notify_all();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* cancellable() const noexcept { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread watcher_;
};

SecretStoreError failure(GError* error) {
    SecretStoreError outcome{SecretStoreError::Kind::failed, error->message ? error->message : "unknown error"};
    g_error_free(error);
    return outcome;
}

class SecretServiceStore final : public SecretStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds time_limit) : time_limit_(time_limit) {}

    std::expected<core::SecretString, SecretStoreError> read_secret() override {
        CallLimit call{time_limit_};
        GError* error = nullptr;
        // Kept in memory that is never swapped out, and wiped when freed.
        gchar* secret = secret_password_lookup_nonpageable_sync(&k_schema, call.cancellable(), &error, "service",
                                                                k_service.c_str(), "account", k_account.c_str(),
                                                                nullptr);
        if (error) return std::unexpected(failure(error));
        if (!secret) return std::unexpected(missing_or_locked(call));
        core::SecretString text{std::string_view{secret}};
        secret_password_free(secret);
        return text;
    }

    std::expected<void, SecretStoreError> write_secret(const core::SecretString& secret) override {
        CallLimit call{time_limit_};
        GError* error = nullptr;
        // Replacing an entry matches every attribute, the schema name included, so an entry another
        // client wrote under the same service and account would stay beside the new one and a
        // lookup could answer either. Every matching entry goes first.
        secret_password_clear_sync(&k_schema, call.cancellable(), &error, "service", k_service.c_str(), "account",
                                   k_account.c_str(), nullptr);
        if (error) return std::unexpected(failure(error));
        // SecretString's buffer is a std::basic_string, so it ends in a NUL byte.
        const gboolean stored = secret_password_store_sync(&k_schema, SECRET_COLLECTION_DEFAULT, k_label,
                                                           secret.data(), call.cancellable(), &error, "service",
                                                           k_service.c_str(), "account", k_account.c_str(),
                                                           nullptr);
        if (error) return std::unexpected(failure(error));
        if (!stored) return std::unexpected(SecretStoreError{SecretStoreError::Kind::failed, "not stored"});
        return {};
    }

    std::expected<void, SecretStoreError> delete_secret() override {
        CallLimit call{time_limit_};
        GError* error = nullptr;
        const gboolean removed = secret_password_clear_sync(&k_schema, call.cancellable(), &error, "service",
                                                            k_service.c_str(), "account", k_account.c_str(),
                                                            nullptr);
        if (error) return std::unexpected(failure(error));
        if (!removed) return std::unexpected(missing_or_locked(call));
        return {};
    }

private:
    // Lookup and removal answer "nothing", without an error, both when there is no entry and when
    // the entry sits in a locked collection whose unlock prompt was dismissed or could not be
    // shown. Only the first is "no entry": taking a locked entry for a missing one would let a
    // deleted device's tokens come back once the collection is unlocked.
    SecretStoreError missing_or_locked(const CallLimit& call) {
        GError* error = nullptr;
        GList* items = secret_password_search_sync(&k_schema, SECRET_SEARCH_ALL, call.cancellable(), &error, "service",
                                                   k_service.c_str(), "account", k_account.c_str(), nullptr);
        if (error) return failure(error);
        const bool exists = items != nullptr;
        g_list_free_full(items, g_object_unref);
        if (exists) return {SecretStoreError::Kind::failed, "the entry is in a locked collection"};
        return {SecretStoreError::Kind::no_entry, "no such entry"};
    }

    std::chrono::milliseconds time_limit_;
};

}  // namespace

std::shared_ptr<SecretStore> make_secret_service_store(std::chrono::milliseconds time_limit) {
    return std::make_shared<SecretServiceStore>(time_limit);
}

}  // namespace korvelant::runtime
