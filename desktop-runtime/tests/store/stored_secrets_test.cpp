/*
 * Tests how StoredSecrets, a device token plus a lease token, is encoded, parsed and kept by
 * CredentialsStore. The store uses an optional secret store and falls back to a private
 * credentials.json. The Fixture points two stores at one config directory: one backed by a
 * MemorySecretStore whose failures can be switched on, and one with no secret store. Tests drive
 * save, load and delete, then inspect both the memory entry and the file. They check which place
 * wins on load, when the file record moves into the store, and which files are ignored as
 * untrusted.
 */
#include "korvelant/runtime/store/stored_secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "memory_secret_store.hpp"
#include "test_support.hpp"

namespace korvelant::runtime {
namespace {

using namespace korvelant::testing;

constexpr std::string_view k_both_json = R"({"device_token":"dev-1","lease_token":"lease-1"})";
constexpr std::string_view k_empty_json = R"({"device_token":null,"lease_token":null})";

// An absent argument leaves that token unset, which encodes as JSON null.
StoredSecrets secrets(std::optional<std::string_view> device, std::optional<std::string_view> lease) {
    StoredSecrets s;
    if (device) s.device_token = core::SecretString{*device};
    if (lease) s.lease_token = core::SecretString{*lease};
    return s;
}

// The encoded text comes back as a secret string and is copied into a std::string so gtest can
// compare and print it.
std::string text_of(const StoredSecrets& s) { return std::string{encode_stored_secrets(s).view()}; }

// Both stores share one config directory, so a file written through one is seen by the other. The
// shared_ptr keeps the memory store reachable for setting failures and reading the entry.
struct Fixture {
    TempDir dir;
    std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
    CredentialsStore with_store{dir.path() / "config", memory};
    // A null secret store makes every operation use the file alone.
    CredentialsStore file_only{dir.path() / "config", nullptr};
    fs::path file() const { return dir.path() / "config" / "credentials.json"; }
    // The default 0600 is the mode the loader accepts; other modes serve the untrusted-file cases.
    void put_file(std::string_view text, mode_t mode = 0600) {
        fs::create_directories(file().parent_path());
        write_file(file(), text, mode);
    }
};

TEST(StoredSecrets, EncodesCompactlyWithEscapes) {
    EXPECT_EQ(text_of(secrets("dev-1", "lease-1")), k_both_json);
    EXPECT_EQ(text_of(StoredSecrets{}), k_empty_json);
    // Quote, backslash and newline come out as JSON escapes, and a missing lease is written as
    // null.
    EXPECT_EQ(text_of(secrets("a\"b\\c\n", std::nullopt)), R"({"device_token":"a\"b\\c\n","lease_token":null})");
}

struct ParseCase {
    std::string_view name;
    std::string_view text;
    std::optional<StoredSecrets> expected;  // none: refused
};

// The object form takes either key as optional and skips unknown keys, even nested ones. The array
// form must hold exactly two values. Duplicate keys, non-string tokens, a bare null and trailing
// text are refused.
TEST(StoredSecrets, ReadsTheObjectAndTheTwoValueArrayForms) {
    const ParseCase cases[] = {
        {"compact object", k_both_json, secrets("dev-1", "lease-1")},
        {"whitespace around", " \n\t{\"device_token\": \"d\", \"lease_token\": null}\r\n", secrets("d", std::nullopt)},
        {"only a device token", R"({"device_token":"d"})", secrets("d", std::nullopt)},
        {"unknown key skipped", R"({"x":[1,{"y":2}],"lease_token":"l"})", secrets(std::nullopt, "l")},
        {"array of a token and null", R"(["d",null])", secrets("d", std::nullopt)},
        {"empty object", "{}", StoredSecrets{}},
        {"array of one value", R"(["d"])", std::nullopt},
        {"array of three values", R"(["d","l",null])", std::nullopt},
        {"repeated key", R"({"device_token":"d","device_token":"e"})", std::nullopt},
        {"number for a token", R"({"device_token":1})", std::nullopt},
        {"null", "null", std::nullopt},
        {"not JSON", "device_token=d", std::nullopt},
        {"trailing text", R"({"device_token":"d"} {})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_stored_secrets(c.text);
        // ASSERT stops the case here on a mismatch, so *c.expected is dereferenced only when both
        // sides hold a value.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(*parsed, *c.expected);
        }
    }
}

// With no file, load gives the empty record rather than an error.
TEST(StoredSecrets, FileOnlyStoreSavesLoadsAndDeletes) {
    Fixture f;
    EXPECT_EQ(load_stored_secrets(f.file_only), StoredSecrets{});
    ASSERT_TRUE(save_stored_secrets(f.file_only, secrets("dev-1", "lease-1")));
    EXPECT_EQ(read_file(f.file()), k_both_json);
    EXPECT_EQ(mode_of(f.file()), 0600U);
    EXPECT_EQ(mode_of(f.file().parent_path()), 0700U);
    EXPECT_EQ(load_stored_secrets(f.file_only), secrets("dev-1", "lease-1"));

    ASSERT_TRUE(delete_stored_secrets(f.file_only));
    // A file-only delete removes the file instead of writing an empty record.
    EXPECT_FALSE(fs::exists(f.file()));
    EXPECT_EQ(load_stored_secrets(f.file_only), StoredSecrets{});
    // Nothing to delete is not an error.
    EXPECT_TRUE(delete_stored_secrets(f.file_only));
}

// Each case builds one kind of file the loader must not trust: group or other permission bits,
// size, file type, or owner. Load ignores it instead of failing.
TEST(StoredSecrets, UntrustedFilesAreIgnored) {
    struct Case {
        std::string_view name;
        std::function<void(Fixture&)> make;
        // Giving a file to another user needs chown, which only root may do.
        bool root_only = false;
    };
    const Case cases[] = {
        {"group-readable", [](Fixture& f) { f.put_file(k_both_json, 0640); }},
        {"others-writable", [](Fixture& f) { f.put_file(k_both_json, 0602); }},
        {"larger than 64 KiB",
         [](Fixture& f) { f.put_file(std::string{k_both_json} + std::string(65536, ' ')); }},
        {"symbolic link to a private file",
         [](Fixture& f) {
             // put_file is called only to create the directory; its file is then replaced by a
             // link to a 0600 file.
             f.put_file("");
             ::unlink(f.file().c_str());
             write_file(f.dir / "real.json", k_both_json, 0600);
             fs::create_symlink(f.dir / "real.json", f.file());
         }},
        {"FIFO", [](Fixture& f) {
             fs::create_directories(f.file().parent_path());
             ::mkfifo(f.file().c_str(), 0600);
         }},
        {"directory", [](Fixture& f) { fs::create_directories(f.file()); }},
        {"owned by another user",
         [](Fixture& f) {
             f.put_file(k_both_json);
             ASSERT_EQ(::chown(f.file().c_str(), k_nobody, k_nobody), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && !is_root()) continue;
        Fixture f;
        c.make(f);
        EXPECT_EQ(load_stored_secrets(f.file_only), StoredSecrets{});
        // An untrusted file never outranks the secret store, and is left alone.
        f.memory->entry = core::SecretString{std::string_view{R"({"device_token":"from-store"})"}};
        EXPECT_EQ(load_stored_secrets(f.with_store), secrets("from-store", std::nullopt));
        // symlink_status checks the entry itself, so the link or FIFO counts as left alone even
        // when it is not a regular file.
        EXPECT_TRUE(fs::exists(fs::symlink_status(f.file())));
        // No write means the untrusted record was never moved into the store.
        EXPECT_EQ(f.memory->writes, 0);
    }

    // Exactly 64 KiB is still a credentials file.
    Fixture f;
    // The padding brings the total to exactly 65536 bytes, so the size limit is inclusive.
    f.put_file(std::string{k_both_json} + std::string(65536 - k_both_json.size(), ' '));
    EXPECT_EQ(load_stored_secrets(f.file_only), secrets("dev-1", "lease-1"));
}

TEST(StoredSecrets, SaveGoesToTheSecretStoreAndRemovesTheFile) {
    Fixture f;
    // The older file must be removed after the store takes the record, or a later load would see
    // two sources.
    f.put_file(R"({"device_token":"old"})");
    ASSERT_TRUE(save_stored_secrets(f.with_store, secrets("dev-1", "lease-1")));
    EXPECT_EQ(f.memory->entry_text(), k_both_json);
    EXPECT_FALSE(fs::exists(f.file()));
    EXPECT_EQ(load_stored_secrets(f.with_store), secrets("dev-1", "lease-1"));
}

TEST(StoredSecrets, SaveFallsBackToTheFileAndTheFileWinsOverAnOlderEntry) {
    Fixture f;
    f.memory->entry = core::SecretString{std::string_view{R"({"device_token":"stale","lease_token":"stale"})"}};
    // The stale entry stays in memory but is unreachable while every call fails, so the save must
    // land in the file.
    f.memory->fail_all(true);
    ASSERT_TRUE(save_stored_secrets(f.with_store, secrets("dev-2", "lease-2")));
    EXPECT_EQ(read_file(f.file()), text_of(secrets("dev-2", "lease-2")));
    EXPECT_EQ(mode_of(f.file()), 0600U);

    // Still unavailable at the next start-up: the file is read and kept.
    EXPECT_EQ(load_stored_secrets(f.with_store), secrets("dev-2", "lease-2"));
    EXPECT_TRUE(fs::exists(f.file()));

    // Available again: the newer file record wins, moves into the store, and the file goes.
    f.memory->fail_all(false);
    // Once the store answers, the file record wins over the stale entry. It is written into the
    // store and the file is removed, and the next load reads it from the store alone.
    EXPECT_EQ(load_stored_secrets(f.with_store), secrets("dev-2", "lease-2"));
    EXPECT_EQ(f.memory->entry_text(), text_of(secrets("dev-2", "lease-2")));
    EXPECT_FALSE(fs::exists(f.file()));
    EXPECT_EQ(load_stored_secrets(f.with_store), secrets("dev-2", "lease-2"));
}

TEST(StoredSecrets, SaveWhoseOldFileCannotBeRemovedIsNotASuccess) {
    Fixture f;
    // A non-empty directory in the file's place can be neither unlinked nor renamed over.
    fs::create_directories(f.file());
    write_file(f.file() / "keep", "x", 0600);
    auto saved = save_stored_secrets(f.with_store, secrets("dev-1", std::nullopt));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, StoreError::Kind::io);

    // Both places refuse: the error reaches the caller.
    f.memory->fail_write = true;
    // With the store write refused as well, the fallback file write also fails, because the
    // directory blocks it.
    EXPECT_FALSE(save_stored_secrets(f.with_store, secrets("dev-1", std::nullopt)));
}

TEST(StoredSecrets, DeleteEmptiesBothPlaces) {
    Fixture f;
    f.memory->entry = core::SecretString{k_both_json};
    f.put_file(k_both_json);
    // Both places held a record, and one delete clears both.
    ASSERT_TRUE(delete_stored_secrets(f.with_store));
    EXPECT_FALSE(f.memory->entry);
    EXPECT_FALSE(fs::exists(f.file()));
    EXPECT_EQ(load_stored_secrets(f.with_store), StoredSecrets{});
    // Neither the entry nor the file exists.
    EXPECT_TRUE(delete_stored_secrets(f.with_store));
    EXPECT_FALSE(fs::exists(f.file()));
}

TEST(StoredSecrets, DeleteTheStoreRefusesLeavesAnEmptyRecordThatOutranksTheEntry) {
    Fixture f;
    f.memory->entry = core::SecretString{k_both_json};
    f.memory->fail_delete = true;
    // Delete succeeds by writing an empty record to the file, because the store entry could not be
    // removed.
    ASSERT_TRUE(delete_stored_secrets(f.with_store));
    EXPECT_EQ(read_file(f.file()), k_empty_json);
    EXPECT_EQ(mode_of(f.file()), 0600U);
    // The signed-out device stays signed out although the entry still holds its tokens.
    EXPECT_EQ(load_stored_secrets(f.with_store), StoredSecrets{});
    EXPECT_TRUE(fs::exists(f.file()));

    // Once the store answers, the entry goes, then the file.
    f.memory->fail_delete = false;
    // This load removes the entry first and only then the file, so the empty record keeps
    // outranking the tokens until the entry is gone.
    EXPECT_EQ(load_stored_secrets(f.with_store), StoredSecrets{});
    EXPECT_FALSE(f.memory->entry);
    EXPECT_FALSE(fs::exists(f.file()));
}

TEST(StoredSecrets, DeleteFailsWhenTheFileCannotBeRemoved) {
    // The file must sit in a directory that the unprivileged child cannot write, and only root can
    // set that up and switch users.
    if (!is_root()) GTEST_SKIP() << "needs a directory owned by another user";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path config_dir = dir / "config";
    ASSERT_EQ(::mkdir(config_dir.c_str(), 0755), 0);
    ::chmod(config_dir.c_str(), 0755);
    write_file(config_dir / "credentials.json", k_both_json, 0644);
    const std::string outcome = run_as_nobody([&]() -> std::string {
        auto deleted = delete_stored_secrets(CredentialsStore{config_dir, nullptr});
        if (deleted) return "deleted";
        if (deleted.error().kind != StoreError::Kind::io || deleted.error().os_error != EACCES) return "not EACCES";
        return "ok";
    });
    EXPECT_EQ(outcome, "ok");
    // The failed delete left the record as it was.
    EXPECT_EQ(read_file(config_dir / "credentials.json"), k_both_json);
}

TEST(StoredSecrets, UnreadableEntryFallsBackToTheEmptyRecord) {
    Fixture f;
    f.memory->entry = core::SecretString{std::string_view{"not json"}};
    // An entry that cannot be parsed, or a failed read, yields the empty record rather than an
    // error.
    EXPECT_EQ(load_stored_secrets(f.with_store), StoredSecrets{});
    f.memory->entry = core::SecretString{std::string_view{R"(["d",null])"}};
    EXPECT_EQ(load_stored_secrets(f.with_store), secrets("d", std::nullopt));
    f.memory->fail_read = true;
    EXPECT_EQ(load_stored_secrets(f.with_store), StoredSecrets{});
}

TEST(StoredSecrets, FileMovedIntoTheStoreOnlyWhenTheStoreTakesIt) {
    Fixture f;
    f.put_file(R"(["newer",null])");
    f.memory->entry = core::SecretString{k_both_json};
    f.memory->fail_write = true;
    // The file record is still returned, but it stays in the file and the entry is untouched. It
    // moves only after the store accepts the write.
    EXPECT_EQ(load_stored_secrets(f.with_store), secrets("newer", std::nullopt));
    EXPECT_TRUE(fs::exists(f.file()));
    EXPECT_EQ(f.memory->entry_text(), k_both_json);
}

}  // namespace
}  // namespace korvelant::runtime
