// The Secret Service cannot be reached: no session bus, and no display through which GDBus could
// start one. GDBus keeps one session-bus connection per process, so these tests have their own
// executable, and the environment is cleared before anything can connect.

#include <gtest/gtest.h>

#include <cstdlib>

#include "korvelant/runtime/store/secret_store.hpp"
#include "korvelant/runtime/store/stored_secrets.hpp"
#include "test_support.hpp"

namespace korvelant::runtime {
namespace {

using namespace korvelant::testing;

const bool k_no_session_bus = [] {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // GDBus also looks for $XDG_RUNTIME_DIR/bus: point it at an empty directory.
    static TempDir runtime_dir;
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
    return true;
}();

TEST(NoSecretService, EveryCallFailsWithoutClaimingThereIsNoEntry) {
    ASSERT_TRUE(k_no_session_bus);
    auto store = make_secret_service_store();
    auto read = store->read_secret();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, SecretStoreError::Kind::failed);
    EXPECT_FALSE(read.error().message.empty());
    auto written = store->write_secret(core::SecretString{std::string_view{"{}"}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, SecretStoreError::Kind::failed);
    auto deleted = store->delete_secret();
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind, SecretStoreError::Kind::failed);
}

TEST(NoSecretService, CredentialsLiveInThePrivateFile) {
    TempDir dir;
    const CredentialsStore store{dir / "korvelant", make_secret_service_store()};
    const fs::path file = dir / "korvelant" / "credentials.json";

    StoredSecrets record;
    record.device_token = core::SecretString{std::string_view{"device-token"}};
    ASSERT_TRUE(save_stored_secrets(store, record));
    EXPECT_EQ(read_file(file), R"({"device_token":"device-token","lease_token":null})");
    EXPECT_EQ(mode_of(file), 0600U);
    EXPECT_EQ(mode_of(file.parent_path()), 0700U);
    EXPECT_EQ(load_stored_secrets(store), record);

    // Whether an older entry exists cannot be known: the empty record keeps the device signed out.
    ASSERT_TRUE(delete_stored_secrets(store));
    EXPECT_EQ(read_file(file), R"({"device_token":null,"lease_token":null})");
    EXPECT_EQ(load_stored_secrets(store), StoredSecrets{});
}

}  // namespace
}  // namespace korvelant::runtime
