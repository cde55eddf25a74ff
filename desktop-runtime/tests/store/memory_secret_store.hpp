#pragma once

#include <optional>

#include "korvelant/runtime/store/secret_store.hpp"

namespace korvelant::testing {

// A secret store held in memory, whose operations can be made to fail one by one: stands in for a
// Secret Service that is locked, gone, or refuses a single call.
class MemorySecretStore final : public runtime::SecretStore {
public:
    std::optional<core::SecretString> entry;
    bool fail_read = false;
    bool fail_write = false;
    bool fail_delete = false;
    int writes = 0;

    std::expected<core::SecretString, runtime::SecretStoreError> read_secret() override {
        if (fail_read) return std::unexpected(failed());
        if (!entry) return std::unexpected(no_entry());
        return *entry;
    }
    std::expected<void, runtime::SecretStoreError> write_secret(const core::SecretString& secret) override {
        if (fail_write) return std::unexpected(failed());
        entry = secret;
        ++writes;
        return {};
    }
    std::expected<void, runtime::SecretStoreError> delete_secret() override {
        if (fail_delete) return std::unexpected(failed());
        if (!entry) return std::unexpected(no_entry());
        entry.reset();
        return {};
    }
    void fail_all(bool fail) { fail_read = fail_write = fail_delete = fail; }
    std::string entry_text() const { return entry ? std::string{entry->view()} : std::string{"<none>"}; }

private:
    using Error = runtime::SecretStoreError;
    static Error no_entry() { return {Error::Kind::no_entry, "no such entry"}; }
    static Error failed() { return {Error::Kind::failed, "The collection is locked"}; }
};

}  // namespace korvelant::testing
