/*
 * Tests for saving and loading the runtime's stored state as config.json in a configuration
 * directory. Saving writes a fixed, canonical text form and leaves the directory at 0700 and the
 * file at 0600, with no temporary file left behind. Loading is all or nothing: a missing,
 * unreadable or malformed file gives the default record and is left untouched until the next save.
 * The tests also check that the root directory is refused under any name, that a linked folder is
 * followed, and how a save fails where the user may not write.
 */
#include "korvelant/runtime/store/stored_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "korvelant/runtime/store/stored_secrets.hpp"

#include "test_support.hpp"

namespace korvelant::runtime {
namespace {

using namespace korvelant::testing;

// The exact bytes a default record saves as: two-space indentation, keys in a fixed order, unset
// optionals as null, and no newline after the closing brace.
constexpr std::string_view k_default_file =
    "{\n"
    "  \"automatic\": true,\n"
    "  \"start_at_login\": false,\n"
    "  \"relaunch_notice_acked\": false,\n"
    "  \"device_id\": null,\n"
    "  \"relay_host\": null,\n"
    "  \"relay_port\": null,\n"
    "  \"lease_expires_at\": null,\n"
    "  \"account_email\": null\n"
    "}";

// Sets every field away from its default, so a round trip proves that each field is both written
// and read back.
StoredState full_state() {
    StoredState state;
    state.automatic = false;
    state.start_at_login = true;
    state.relaunch_notice_acked = true;
    state.device_id = core::Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
    state.relay_host = "relay-1.korvelant.app";
    state.relay_port = 51820;
    // The last argument is the sub-second part: 250'000'000 of it is written as ".250" in the
    // saved timestamp, so the lease time keeps millisecond precision.
    state.lease_expires_at = core::UtcTime::from_civil(2026, 12, 14, 10, 30, 0, 250'000'000);
    state.account_email = "ana \"quoted\" \\ \u00e9@example.com";
    return state;
}

TEST(StoredState, DefaultsSaveAsTheExactFileForm) {
    TempDir dir;
    ASSERT_TRUE(save_stored_state(dir.path(), StoredState{}));
    const std::string written = read_file(dir / "config.json");
    EXPECT_EQ(written, k_default_file);
    // Checking the length as well as the text catches whitespace or a trailing newline slipping
    // in.
    EXPECT_EQ(written.size(), 202U);
    EXPECT_EQ(load_stored_state(dir.path()), StoredState{});
}

TEST(StoredState, FullRecordRoundTripsWithCanonicalValues) {
    TempDir dir;
    ASSERT_TRUE(save_stored_state(dir.path(), full_state()));
    // The device id comes back in lowercase, while the port stays a bare number.
    EXPECT_EQ(read_file(dir / "config.json"),
              "{\n"
              "  \"automatic\": false,\n"
              "  \"start_at_login\": true,\n"
              "  \"relaunch_notice_acked\": true,\n"
              "  \"device_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
              "  \"relay_host\": \"relay-1.korvelant.app\",\n"
              "  \"relay_port\": 51820,\n"
              "  \"lease_expires_at\": \"2026-12-14T10:30:00.250Z\",\n"
              "  \"account_email\": \"ana \\\"quoted\\\" \\\\ \u00e9@example.com\"\n"
              "}");
    EXPECT_EQ(load_stored_state(dir.path()), full_state());
}

TEST(StoredState, SavedFileIsPrivateWhateverExistedBefore) {
    TempDir dir;
    const fs::path config_dir = dir / "config";
    // The chmod undoes the umask, so the directory really starts at 0755 before the save tightens
    // it.
    ASSERT_EQ(::mkdir(config_dir.c_str(), 0755), 0);
    ::chmod(config_dir.c_str(), 0755);
    write_file(config_dir / "config.json", "{}", 0644);

    ASSERT_TRUE(save_stored_state(config_dir, StoredState{}));
    EXPECT_EQ(mode_of(config_dir), 0700U);
    EXPECT_EQ(mode_of(config_dir / "config.json"), 0600U);
    // The save goes through a temporary file named with this prefix, so none of those files may
    // remain after a successful save.
    EXPECT_TRUE(names_starting_with(config_dir, ".config.json.tmp.").empty());

    // Missing ancestors are created; the configuration directory itself ends up private.
    const fs::path nested = dir / "a" / "b" / "korvelant";
    ASSERT_TRUE(save_stored_state(nested, StoredState{}));
    EXPECT_EQ(mode_of(nested), 0700U);
    EXPECT_EQ(mode_of(nested / "config.json"), 0600U);

    // The user's own directory with no permissions at all, as a user the permissions apply to.
    ::chmod(dir.path().c_str(), 0777);
    const fs::path closed = dir / "closed";
    const std::string outcome = run_as_nobody([&]() -> std::string {
        // A directory at mode 0 that this user owns: the save has to restore the owner's rights
        // before it can write, and the result checks that it ends at 0700.
        if (::mkdir(closed.c_str(), 0) != 0 || ::chmod(closed.c_str(), 0) != 0) return "mkdir failed";
        if (!save_stored_state(closed, StoredState{})) return "save failed";
        return load_stored_state(closed) == StoredState{} ? "ok" : "load differs";
    });
    EXPECT_EQ(outcome, "ok");
    EXPECT_EQ(mode_of(closed), 0700U);
    EXPECT_EQ(read_file(closed / "config.json"), k_default_file);
}

// Both saves open the configuration folder and make it private through one descriptor: the root
// directory, under any name, is refused before its mode could change, and a folder the user made a
// symbolic link is followed as before.
TEST(StoredState, SavesRefuseTheRootFolderUnderAnyNameAndFollowALinkedFolder) {
    TempDir dir;
    const fs::path real = dir / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    ::chmod(real.c_str(), 0755);
    ASSERT_EQ(::symlink("/", (dir / "to-root").c_str()), 0);
    ASSERT_EQ(::symlink(real.c_str(), (dir / "to-real").c_str()), 0);
    // Recorded so that each case can show the refused saves never changed the mode of "/".
    const mode_t root_mode = mode_of("/");

    struct Case {
        std::string_view name;
        fs::path config_dir;
        bool saved;
    };
    // "/." and a symlink to "/" both name the root directory, so they are refused just like a
    // plain "/".
    const Case cases[] = {
        {"--dir /", "/", false},
        {"the root folder as /.", "/.", false},
        {"a symlink to /", dir / "to-root", false},
        {"a symlink to a folder", dir / "to-real", true},
    };
    // A device token with no second secret, saved through the credentials store to check that it
    // also refuses the root directory.
    const StoredSecrets secrets{core::SecretString{"device-token"}, std::nullopt};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto state_saved = save_stored_state(c.config_dir, full_state());
        const auto secrets_saved = save_stored_secrets(CredentialsStore{c.config_dir, nullptr}, secrets);
        if (c.saved) {
            EXPECT_TRUE(state_saved);
            EXPECT_TRUE(secrets_saved);
        } else {
            // Both stores must fail with the same no_config_dir error, not with an I/O error after
            // trying to write.
            EXPECT_EQ(state_saved, std::unexpected(StoreError::no_config_dir()));
            EXPECT_EQ(secrets_saved, std::unexpected(StoreError::no_config_dir()));
        }
        EXPECT_EQ(mode_of("/"), root_mode);
        // Written by a regression only; removed so that it cannot outlive the run.
        for (const auto* stray : {"/config.json", "/credentials.json"}) {
            // A file in "/" can only come from a save that was not refused; unlinking it keeps a
            // failing run from leaving it behind.
            EXPECT_FALSE(fs::exists(stray)) << stray;
            ::unlink(stray);
        }
    }
    // Only the linked case writes, so after the loop the real folder is private and holds both
    // records.
    EXPECT_EQ(mode_of(real), 0700U);
    EXPECT_EQ(load_stored_state(real), full_state());
    EXPECT_EQ(mode_of(real / "credentials.json"), 0600U);
    EXPECT_EQ(load_stored_secrets(CredentialsStore{real, nullptr}), secrets);
}

struct LoadCase {
    std::string_view name;
    std::string_view text;
};

// Every one of these gives the whole default record, never a part of the file.
constexpr LoadCase k_rejected_files[] = {
    {"empty file", ""},
    {"null", "null"},
    {"array", "[true]"},
    {"truncated object", "{\"automatic\": false, \"start_at_login\": tr"},
    {"duplicated key", R"({"automatic": false, "automatic": false})"},
    {"port out of range", R"({"automatic": false, "relay_port": 70000})"},
    {"negative port", R"({"automatic": false, "relay_port": -1})"},
    {"fractional port", R"({"automatic": false, "relay_port": 443.0})"},
    {"device id not a UUID", R"({"automatic": false, "device_id": "not-a-uuid"})"},
    {"expiry not RFC 3339", R"({"automatic": false, "lease_expires_at": "2026-12-14 10:00:00"})"},
    {"boolean as string", R"({"automatic": "false"})"},
    {"text after the object", R"({"automatic": false} x)"},
    {"second object", R"({"automatic": false}{})"},
};

// Each case gets a fresh directory so that no file is left over from an earlier row.
TEST(StoredState, BrokenFileLoadsAsDefaultsAndStaysUntilNextSave) {
    for (const auto& c : k_rejected_files) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "config.json", c.text, 0600);
        EXPECT_EQ(load_stored_state(dir.path()), StoredState{});
        // Loading never rewrites or removes a broken file; it stays as it was until a save
        // replaces it.
        EXPECT_EQ(read_file(dir / "config.json"), c.text);
    }
}

TEST(StoredState, UnknownKeysAreSkippedAndMissingKeysDefault) {
    TempDir dir;
    // Surrounding whitespace is accepted, the nested "theme" value is skipped whole, and
    // "automatic" is missing, so it keeps its default of true.
    write_file(dir / "config.json",
               " \n{\"relay_port\": 443, \"theme\": {\"dark\": [1, 2]}, \"start_at_login\": true,"
               " \"device_id\": null, \"lease_expires_at\": \"2026-12-14T12:00:00+02:00\"}\r\n\t",
               0600);
    StoredState expected;
    expected.relay_port = 443;
    expected.start_at_login = true;
    // 12:00 at +02:00 is 10:00 UTC, so the offset is folded into a UTC time on load.
    expected.lease_expires_at = core::UtcTime::from_civil(2026, 12, 14, 10, 0, 0);
    const StoredState loaded = load_stored_state(dir.path());
    EXPECT_EQ(loaded, expected);

    // Saving what was loaded writes only the known keys, so the unknown "theme" is dropped from
    // the file.
    ASSERT_TRUE(save_stored_state(dir.path(), loaded));
    auto reread = parse_stored_state(read_file(dir / "config.json"));
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, expected);
    EXPECT_EQ(read_file(dir / "config.json").find("theme"), std::string::npos);
}

TEST(StoredState, MissingOrUnreadableFileLoadsAsDefaults) {
    TempDir dir;
    // A configuration directory that does not exist and one that holds no config.json both give
    // the defaults.
    EXPECT_EQ(load_stored_state(dir / "does-not-exist"), StoredState{});
    EXPECT_EQ(load_stored_state(dir.path()), StoredState{});

    // A directory or a FIFO in the file's place: defaults, and no wait for a writer.
    ASSERT_EQ(::mkdir((dir / "config.json").c_str(), 0700), 0);
    EXPECT_EQ(load_stored_state(dir.path()), StoredState{});
    ::rmdir((dir / "config.json").c_str());
    ASSERT_EQ(::mkfifo((dir / "config.json").c_str(), 0600), 0);
    // Opening a FIFO for reading would block until a writer appears, so a load that returns here
    // shows it did not wait.
    EXPECT_EQ(load_stored_state(dir.path()), StoredState{});

    // A link to a valid file is followed.
    ::unlink((dir / "config.json").c_str());
    write_file(dir / "elsewhere.json", R"({"automatic": false})", 0600);
    // The link lives where config.json should be, and the load reads through it to the target
    // file.
    fs::create_symlink(dir / "elsewhere.json", dir / "config.json");
    StoredState expected;
    expected.automatic = false;
    EXPECT_EQ(load_stored_state(dir.path()), expected);
}

TEST(StoredState, SaveIntoADirectoryTheUserCannotChangeFailsAndKeepsTheOldFile) {
    // Only root can make a directory owned by another user and then run the save as a different
    // one.
    if (!is_root()) GTEST_SKIP() << "needs a directory owned by another user";
    TempDir dir;
    // The directory belongs to root, and the save runs as another user.
    const fs::path config_dir = dir / "config";
    // The directory is owned by root at 0755, so the other user can read it but cannot create the
    // temporary file in it.
    ASSERT_EQ(::mkdir(config_dir.c_str(), 0755), 0);
    ::chmod(config_dir.c_str(), 0755);
    ::chmod(dir.path().c_str(), 0755);
    write_file(config_dir / "config.json", k_default_file, 0644);

    const std::string outcome = run_as_nobody([&]() -> std::string {
        auto saved = save_stored_state(config_dir, full_state());
        if (saved) return "saved";
        // The failure has to be reported as an I/O error, not as a missing configuration
        // directory.
        if (saved.error().kind != StoreError::Kind::io) return "not an I/O error";
        return "ok";
    });
    EXPECT_EQ(outcome, "ok");
    EXPECT_EQ(read_file(config_dir / "config.json"), k_default_file);
    EXPECT_TRUE(names_starting_with(config_dir, ".config.json.tmp.").empty());
}

}  // namespace
}  // namespace korvelant::runtime
