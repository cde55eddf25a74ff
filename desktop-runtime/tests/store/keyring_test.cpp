// Against a real gnome-keyring: run through scripts/with-keyring, which gives this process a
// throwaway keyring on a private session bus. Run directly, these tests skip rather than touch the
// user's own keyring.

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <string>

#include "korvelant/runtime/store/secret_store.hpp"
#include "korvelant/runtime/store/stored_secrets.hpp"
#include "test_support.hpp"

// libsecret leaks a few bytes inside each item object it builds for a search. Full stacks are needed
// to tell that leak apart from one of ours.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:secret_item_new_for_dbus_path\n"; }

namespace korvelant::runtime {
namespace {

using namespace korvelant::testing;

constexpr std::string_view k_both_json = R"({"device_token":"dev-1","lease_token":"lease-1"})";

bool inside_harness() { return std::getenv("KORVELANT_KEYRING_HARNESS") != nullptr; }

// Runs a shell command and answers its standard output, or nothing when it failed.
std::optional<std::string> run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (::pclose(pipe) != 0) return std::nullopt;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

const std::string k_attributes = "service local.korvelant.desktop account device_credentials";

// What another Secret Service client sees under the entry's attributes.
std::optional<std::string> entry_seen_by_secret_tool() {
    return run("secret-tool lookup " + k_attributes);
}

// How many entries carry the entry's attributes, whoever wrote them.
std::optional<std::string> entry_count() {
    return run("secret-tool search --all " + k_attributes + " 2>/dev/null | grep -c '^\\[' || true");
}

// An entry written by another client, under that client's own schema name.
void put_entry_with_secret_tool(std::string_view text) {
    ASSERT_TRUE(run("printf '%s' '" + std::string{text} + "' | secret-tool store --label=other " + k_attributes));
}

StoredSecrets secrets(std::string_view device, std::optional<std::string_view> lease) {
    StoredSecrets s;
    s.device_token = core::SecretString{device};
    if (lease) s.lease_token = core::SecretString{*lease};
    return s;
}

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inside_harness()) GTEST_SKIP() << "run through scripts/with-keyring";
        (void)run("secret-tool clear " + k_attributes);
    }
    TempDir dir;
    std::shared_ptr<SecretStore> secret_service = make_secret_service_store();
    CredentialsStore store{dir / "korvelant", secret_service};
    fs::path file() const { return dir / "korvelant" / "credentials.json"; }
};

TEST_F(Keyring, EntryOperationsTellAMissingEntryApart) {
    auto missing = secret_service->read_secret();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, SecretStoreError::Kind::no_entry);
    auto nothing_deleted = secret_service->delete_secret();
    ASSERT_FALSE(nothing_deleted);
    EXPECT_EQ(nothing_deleted.error().kind, SecretStoreError::Kind::no_entry);

    ASSERT_TRUE(secret_service->write_secret(core::SecretString{std::string_view{"first"}}));
    ASSERT_TRUE(secret_service->write_secret(core::SecretString{k_both_json}));
    auto read = secret_service->read_secret();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->view(), k_both_json);
    // Replaced, not added beside the first.
    EXPECT_EQ(entry_seen_by_secret_tool(), std::string{k_both_json});

    ASSERT_TRUE(secret_service->delete_secret());
    EXPECT_EQ(secret_service->read_secret().error().kind, SecretStoreError::Kind::no_entry);
    EXPECT_FALSE(entry_seen_by_secret_tool());
}

TEST_F(Keyring, SaveKeepsTheRecordOnlyInTheSecretService) {
    fs::create_directories(file().parent_path());
    write_file(file(), R"({"device_token":"old"})", 0600);
    ASSERT_TRUE(save_stored_secrets(store, secrets("dev-1", "lease-1")));
    EXPECT_EQ(entry_seen_by_secret_tool(), std::string{k_both_json});
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(load_stored_secrets(store), secrets("dev-1", "lease-1"));

    ASSERT_TRUE(delete_stored_secrets(store));
    EXPECT_FALSE(entry_seen_by_secret_tool());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(load_stored_secrets(store), StoredSecrets{});
}

TEST_F(Keyring, EntryOfAnotherClientIsFoundAndUnreadableTextFallsBack) {
    put_entry_with_secret_tool(R"(["from-other",null])");
    EXPECT_EQ(load_stored_secrets(store), secrets("from-other", std::nullopt));

    put_entry_with_secret_tool("not json");
    EXPECT_EQ(load_stored_secrets(store), StoredSecrets{});

    // A file saved while the Secret Service was away is newer: it wins and moves in.
    fs::create_directories(file().parent_path());
    write_file(file(), R"({"device_token":"dev-1","lease_token":"lease-1"})", 0600);
    EXPECT_EQ(load_stored_secrets(store), secrets("dev-1", "lease-1"));
    EXPECT_EQ(entry_seen_by_secret_tool(), std::string{k_both_json});
    EXPECT_FALSE(fs::exists(file()));
    // The other client's entry was replaced, not kept beside ours for a later lookup to find.
    EXPECT_EQ(entry_count(), std::string{"1"});
}

// Runs in a keyring of its own: nothing here can unlock the collection again without a prompt.
TEST_F(Keyring, LockedCollectionFallsBackToTheFileWithoutHanging) {
    ASSERT_TRUE(save_stored_secrets(store, secrets("dev-1", "lease-1")));
    ASSERT_TRUE(run("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets"
                    " --method org.freedesktop.Secret.Service.Lock"
                    " \"[objectpath '/org/freedesktop/secrets/collection/login']\" >/dev/null"));
    // A short limit: an unlock prompt that nobody answers must not hold the caller.
    const CredentialsStore limited{store.config_dir, make_secret_service_store(std::chrono::seconds{5})};

    ASSERT_TRUE(save_stored_secrets(limited, secrets("dev-2", std::nullopt)));
    EXPECT_EQ(read_file(file()), R"({"device_token":"dev-2","lease_token":null})");
    EXPECT_EQ(load_stored_secrets(limited), secrets("dev-2", std::nullopt));
    EXPECT_TRUE(fs::exists(file()));

    ASSERT_TRUE(delete_stored_secrets(limited));
    EXPECT_EQ(read_file(file()), R"({"device_token":null,"lease_token":null})");
    EXPECT_EQ(load_stored_secrets(limited), StoredSecrets{});
}

}  // namespace
}  // namespace korvelant::runtime
