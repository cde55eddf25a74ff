#include "korvelant/runtime/store/stored_secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/unique_fd.hpp"
#include "korvelant/runtime/store/private_file.hpp"

namespace korvelant::runtime {

namespace json = core::json;
using core::UniqueFd;

namespace {

json::Step read_token(std::optional<core::SecretString>& target, json::Value& value) {
    return json::put(target, json::optional(value, json::read_secret));
}

std::filesystem::path credentials_path(const CredentialsStore& store) {
    return store.config_dir / k_credentials_file_name;
}

// The file's record; nothing when there is no file. The checks and the read go through one
// descriptor opened without following a link, so what was checked is what is read; a FIFO opens
// without waiting for a writer and then fails the type check.
std::expected<std::optional<StoredSecrets>, StoreError> read_credentials_file(const std::filesystem::path& path) {
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        // ELOOP: the name is a symbolic link, which is never trusted.
        if (errno == ELOOP) return std::unexpected(StoreError::insecure_credentials_file());
        return std::unexpected(StoreError::io(errno));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(StoreError::io(errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > k_credentials_file_max_size ||
        (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
        return std::unexpected(StoreError::insecure_credentials_file());
    }
    auto text = core::read_at_most(fd.get(), k_credentials_file_max_size + 1);
    if (!text) return std::unexpected(StoreError::io(text.error()));
    if (text->size() > k_credentials_file_max_size) return std::unexpected(StoreError::io(EFBIG));
    auto secrets = parse_stored_secrets(text->view());
    if (!secrets) return std::unexpected(StoreError::json(secrets.error().message));
    return std::optional<StoredSecrets>{std::move(*secrets)};
}

std::expected<void, StoreError> write_credentials_file(const CredentialsStore& store, const core::SecretString& text) {
    const auto dir = open_private_directory(store.config_dir);
    if (!dir) return std::unexpected(dir.error());
    return replace_file_at(dir->get(), k_credentials_file_name, core::as_bytes(text.view()), 0600);
}

// The file outranks the entry. Once the secret store has taken the file's record (or, for the
// empty record, holds no entry any more) the file has done its job and goes.
void move_into_secret_store(const CredentialsStore& store, const StoredSecrets& record) {
    bool moved = false;
    if (record.empty()) {
        auto deleted = store.secret_store->delete_secret();
        moved = deleted || deleted.error().kind == SecretStoreError::Kind::no_entry;
    } else {
        moved = store.secret_store->write_secret(encode_stored_secrets(record)).has_value();
    }
    // A file that stays holds the same record as the entry, so a failed removal loses nothing.
    if (moved) ::unlink(credentials_path(store).c_str());
}

}  // namespace

core::SecretString encode_stored_secrets(const StoredSecrets& secrets) {
    json::Writer out;
    const auto token = [&](const std::optional<core::SecretString>& value) {
        if (value) out.string(value->view());
        else out.null();
    };
    out.begin_object();
    out.key("device_token");
    token(secrets.device_token);
    out.key("lease_token");
    token(secrets.lease_token);
    out.end_object();
    return out.take();
}

std::expected<StoredSecrets, json::Error> parse_stored_secrets(std::string_view text) {
    auto root = json::parse(text);
    if (!root) return std::unexpected(std::move(root.error()));
    StoredSecrets secrets;
    if (root->type == json::Type::array) {
        if (root->items.size() != 2) {
            return std::unexpected(json::Error{"invalid length " + std::to_string(root->items.size()) +
                                                   ", expected struct StoredSecrets with 2 elements",
                                               0});
        }
        if (auto r = read_token(secrets.device_token, root->items[0]); !r) return std::unexpected(std::move(r.error()));
        if (auto r = read_token(secrets.lease_token, root->items[1]); !r) return std::unexpected(std::move(r.error()));
        return secrets;
    }
    json::FieldSet fields{"struct StoredSecrets", {"device_token", "lease_token"}, json::UnknownKeys::skip};
    auto read = fields.read(*root, [&](std::size_t field, json::Value& value) {
        return read_token(field == 0 ? secrets.device_token : secrets.lease_token, value);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return secrets;
}

StoredSecrets load_stored_secrets(const CredentialsStore& store) {
    auto file = read_credentials_file(credentials_path(store));
    if (file && *file) {
        StoredSecrets record = std::move(**file);
        if (store.secret_store) move_into_secret_store(store, record);
        return record;
    }
    if (store.secret_store) {
        auto text = store.secret_store->read_secret();
        if (text) {
            auto secrets = parse_stored_secrets(text->view());
            if (secrets) return std::move(*secrets);
        }
    }
    return {};
}

std::expected<void, StoreError> save_stored_secrets(const CredentialsStore& store, const StoredSecrets& secrets) {
    const core::SecretString text = encode_stored_secrets(secrets);
    if (store.secret_store && store.secret_store->write_secret(text)) {
        if (::unlink(credentials_path(store).c_str()) == 0 || errno == ENOENT) return {};
        // An older credentials.json that stays would outrank the new entry at the next start-up:
        // the record goes into the file as well, or the save fails.
    }
    return write_credentials_file(store, text);
}

std::expected<void, StoreError> delete_stored_secrets(const CredentialsStore& store) {
    if (store.secret_store) {
        auto deleted = store.secret_store->delete_secret();
        if (!deleted && deleted.error().kind != SecretStoreError::Kind::no_entry) {
            // The entry may still hold the tokens. The empty record in the file outranks it, so the
            // device stays signed out, and the next load that reaches the store deletes the entry.
            return write_credentials_file(store, encode_stored_secrets(StoredSecrets{}));
        }
    }
    const std::filesystem::path path = credentials_path(store);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (::unlink(path.c_str()) != 0) return std::unexpected(StoreError::io(errno));
    return {};
}

}  // namespace korvelant::runtime
