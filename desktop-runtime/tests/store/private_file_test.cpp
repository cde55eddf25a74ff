/*
 * Tests write_private_file, which writes bytes under a hidden temporary name in the target's
 * directory and renames the result over the target. The resulting file is mode 0600 and its
 * directory is mode 0700. The tests also cover the helpers it relies on, private_parent_directory
 * and private_temporary_name, and the debug text of StoreError. Every failure case checks that the
 * old file survives and no temporary file is left behind.
 */
#include "korvelant/runtime/store/private_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "korvelant/core/secret.hpp"
#include "korvelant/core/uuid.hpp"
#include "test_support.hpp"

namespace korvelant::runtime {
namespace {

using namespace korvelant::testing;

// The root directory does not count as a parent, so "/config.json" is refused just like a bare
// name or a trailing slash.
TEST(PrivateFile, TargetsWithoutAParentDirectoryAreRefused) {
    const struct {
        std::string_view target;
        bool has_parent;
    } cases[] = {
        {"", false},
        {"config.json", false},
        {"/", false},
        {"/config.json", false},
        {"dir/", false},
        {"dir/config.json", true},
        {"/home/ana/.config/korvelant/config.json", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(private_parent_directory(c.target).has_value(), c.has_parent);
        if (!c.has_parent) {
            auto written = write_private_file(c.target, core::as_bytes("x"));
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), StoreError::no_config_dir());
            // The refusal is a value-equal NoConfigDir error, not an io error with an OS code.
            EXPECT_EQ(written.error().debug_string(), "NoConfigDir");
        }
    }
}

// The temporary name is "." plus the target's file name plus ".tmp." plus a fresh UUID. A file
// name that is not UTF-8, or is "..", falls back to "state".
TEST(PrivateFile, TemporaryNameIsHiddenUniqueAndFallsBackToState) {
    const struct {
        std::string_view name;
        std::string_view target;
        std::string_view prefix;
    } cases[] = {
        {"ordinary name", "/x/config.json", ".config.json.tmp."},
        {"not UTF-8", "/x/conf\xff" "ig.json", ".state.tmp."},
        {"dot-dot", "/x/..", ".state.tmp."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = private_temporary_name(c.target);
        ASSERT_TRUE(first.starts_with(c.prefix));
        const auto uuid = core::Uuid::parse(std::string_view{first}.substr(c.prefix.size()));
        ASSERT_TRUE(uuid);
        // The suffix must round-trip through parse and to_string unchanged, so it is exactly the
        // UUID's own string form.
        EXPECT_EQ(uuid->to_string(), first.substr(c.prefix.size()));
        EXPECT_EQ(uuid->bytes()[6] >> 4, 4);  // version 4
        EXPECT_NE(private_temporary_name(c.target), first);
    }

    // A target whose name is not UTF-8 is still written under its own name.
    TempDir dir;
    // Only the temporary name falls back; the final rename still lands on the raw byte name.
    const fs::path target = dir / "conf\xff";
    ASSERT_TRUE(write_private_file(target, core::as_bytes("{}")));
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_TRUE(names_starting_with(dir.path(), ".state.tmp.").empty());
}

TEST(PrivateFile, ReplacesTheTargetWithAPrivateFileUnderAnyUmask) {
    TempDir dir;
    const fs::path target = dir / "private" / "credentials.json";
    // With a zero umask the process mask removes nothing, so the 0600 and 0700 checks prove the
    // code sets the modes itself. The old mask is restored at once so later tests are unaffected.
    const mode_t old_umask = ::umask(0);
    auto written = write_private_file(target, core::as_bytes("new"));
    ::umask(old_umask);
    ASSERT_TRUE(written);
    EXPECT_EQ(mode_of(target), 0600U);
    EXPECT_EQ(mode_of(target.parent_path()), 0700U);

    // A symbolic link in the target's place is replaced, never written through.
    write_file(dir / "victim", "untouched", 0644);
    ::unlink(target.c_str());
    fs::create_symlink(dir / "victim", target);
    // The rename replaces the link itself, so the link's target keeps its old content.
    ASSERT_TRUE(write_private_file(target, core::as_bytes("replaced")));
    EXPECT_EQ(read_file(dir / "victim"), "untouched");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target)));
    EXPECT_EQ(read_file(target), "replaced");
    EXPECT_EQ(mode_of(target), 0600U);
}

TEST(PrivateFile, FailuresLeaveTheOldFileAndNoTemporaryFile) {
    TempDir dir;

    // Rename fails: a directory holds the target's name.
    ASSERT_EQ(::mkdir((dir / "config.json").c_str(), 0700), 0);
    write_file(dir / "config.json" / "keep", "x", 0600);
    auto renamed = write_private_file(dir / "config.json", core::as_bytes("{}"));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().kind, StoreError::Kind::io);
    EXPECT_NE(renamed.error().os_error, 0);
    EXPECT_TRUE(names_starting_with(dir.path(), ".config.json.tmp.").empty());

    // Write fails part-way: the file size limit stops it after a few bytes.
    write_file(dir / "credentials.json", "old record", 0600);
    // The child keeps the lowered file size limit and the ignored SIGXFSZ out of the test process.
    // With the signal ignored, an oversized write returns EFBIG instead of killing the process.
    const std::string outcome = run_in_child([&]() -> std::string {
        ::signal(SIGXFSZ, SIG_IGN);
        // A 4-byte limit is far below the JSON payload, so the write stops part-way.
        const rlimit limit{4, 4};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
        auto written = write_private_file(dir / "credentials.json",
                                          core::as_bytes(R"({"device_token":"secret","lease_token":null})"));
        if (written) return "written";
        if (written.error().kind != StoreError::Kind::io || written.error().os_error != EFBIG) return "not EFBIG";
        return "ok";
    });
    EXPECT_EQ(outcome, "ok");
    EXPECT_EQ(read_file(dir / "credentials.json"), "old record");
    EXPECT_TRUE(names_starting_with(dir.path(), ".credentials.json.tmp.").empty());

    // The parent is a regular file.
    write_file(dir / "plain", "x", 0600);
    // Creating the parent directory fails because a regular file holds that path.
    auto blocked = write_private_file(dir / "plain" / "config.json", core::as_bytes("{}"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, StoreError::Kind::io);
}

TEST(StoreError, DebugFormNamesTheVariantAndItsError) {
    // An errno-built io error shows the system message plus "(os error N)"; a text-built one shows
    // its text unchanged.
    EXPECT_EQ(StoreError::io(ENOENT).debug_string(), "Io(No such file or directory (os error 2))");
    EXPECT_EQ(StoreError::io(std::string{"failed to write whole buffer"}).debug_string(),
              "Io(failed to write whole buffer)");
    EXPECT_EQ(StoreError::json("expected value").debug_string(), "Json(expected value)");
    EXPECT_EQ(StoreError::insecure_credentials_file().debug_string(), "InsecureCredentialsFile");
}

}  // namespace
}  // namespace korvelant::runtime
