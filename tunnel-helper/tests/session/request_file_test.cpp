/*
 * Tests how the privileged helper learns which user invoked it and reads that user's request file.
 * Parsers for the user id, the root check and the lexical path split are checked with case tables.
 * The file tests need root, because they give a temporary private directory and file to another
 * uid, then break one condition per case and expect the same permission error at request_read.
 * RequestFileTest builds the directory in SetUp, and the refusal test calls TearDown and SetUp
 * itself so every case starts from the same state.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "korvelant/helper/request_file.hpp"
#include "korvelant/testing/fixtures.hpp"

namespace korvelant::helper {
namespace {

namespace fs = std::filesystem;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

TEST(InvokingUid, AcceptsOnlyPlainDecimalUserIds) {
    struct Case {
        std::optional<std::string_view> value;
        std::optional<uid_t> uid;
    };
    // Accepted are a single optional '+', leading zeros and values up to 4294967295, the largest
    // 32-bit uid. Refused are unset, empty, zero in any spelling, a bare sign, '-', surrounding
    // spaces, a doubled '+', anything past 32 bits and trailing letters, so root can never be the
    // invoking user.
    const Case cases[] = {
        {"1000", 1000},      {"+1000", 1000},       {"0001000", 1000},   {"4294967295", 4294967295U},
        {std::nullopt, {}},  {"", {}},              {"+", {}},           {"0", {}},
        {"00", {}},          {"-1000", {}},         {" 1000", {}},       {"1000 ", {}},
        {"++1000", {}},      {"4294967296", {}},    {"99999999999999999999999", {}}, {"10a", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? std::string{*c.value} : "unset");
        EXPECT_EQ(parse_invoking_uid(c.value), c.uid);
    }
}

TEST(InvokingUid, IsReadFromPkexecUid) {
    ::setenv("PKEXEC_UID", "+1234", 1);
    EXPECT_EQ(invoking_uid(), 1234U);
    ::setenv("PKEXEC_UID", "0", 1);
    EXPECT_EQ(invoking_uid().error(), TunnelError::of(TunnelFailureKind::permission, TunnelStage::request_read));
    ::unsetenv("PKEXEC_UID");
    EXPECT_FALSE(invoking_uid().has_value());
}

TEST(RootCheck, RefusesAnyOtherUserAtGuiPrivilege) {
    // Only uid 0 passes; 1000 fails as permission at the gui_privilege stage.
    EXPECT_TRUE(check_root(0).has_value());
    EXPECT_EQ(check_root(1000).error(), TunnelError::of(TunnelFailureKind::permission, TunnelStage::gui_privilege));
}

TEST(RequestPath, SplitsLexically) {
    struct Case {
        std::string_view path;
        bool ok;
        std::string_view parent;
        std::string_view name;
        bool names_directory;
    };
    // Splitting never touches the disk: repeated slashes and '.' components drop out, a trailing
    // '/' or '/.' keeps the last name but sets names_directory, and '..' stays as a name or inside
    // the parent unresolved. "/", "/.", an empty path and relative paths yield nothing.
    const Case cases[] = {
        {"/tmp/d/request.json", true, "/tmp/d", "request.json", false},
        {"//tmp//d///request.json", true, "/tmp/d", "request.json", false},
        {"/tmp/./d/./request.json", true, "/tmp/d", "request.json", false},
        {"/tmp/d/request.json/", true, "/tmp/d", "request.json", true},
        {"/tmp/d/request.json/.", true, "/tmp/d", "request.json", true},
        {"/tmp/d/sub/..", true, "/tmp/d/sub", "..", false},
        {"/tmp/a/../d/request.json", true, "/tmp/a/../d", "request.json", false},
        {"/request.json", true, "/", "request.json", false},
        {"/", false, "", "", false},
        {"/.", false, "", "", false},
        {"", false, "", "", false},
        {"request.json", false, "", "", false},
        {"./d/request.json", false, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto split = split_request_path(c.path);
        ASSERT_EQ(split.has_value(), c.ok);
        if (!split) continue;
        EXPECT_EQ(split->parent, c.parent);
        EXPECT_EQ(split->name, c.name);
        EXPECT_EQ(split->names_directory, c.names_directory);
    }
}

// A private request directory owned by a test user, as the desktop program would make it.
class RequestFileTest : public ::testing::Test {
public:
    // Owner of the test directory and file; the refusal cases compare it with the different
    // invoking uid 4343.
    static constexpr uid_t k_user = 4242;

    void SetUp() override {
        // lchown to another user needs root, so without it the fixture skips the test rather than
        // failing it.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
        root_dir_.emplace(0755);
        root_ = root_dir_->path();
        dir_ = root_ / "korvelant-request-x";
        fs::create_directory(dir_);
        // The private directory belongs to k_user with mode 0700, and the file written into it
        // gets 0600.
        own(dir_, 0700);
        file_ = dir_ / "request.json";
        write(file_, R"({"version":1})");
    }
    // Resetting root_dir_ ends the TempDir's lifetime, so the refusal loop can call TearDown and
    // then SetUp to start each case afresh.
    void TearDown() override { root_dir_.reset(); }

    static void own(const fs::path& p, mode_t mode) {
        // lchown acts on a symlink itself rather than its target, so the owner tested is that of
        // the path entry.
        ASSERT_EQ(::lchown(p.c_str(), k_user, k_user), 0);
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    }
    // Writes with the given mode and then gives the file to k_user with the same mode, so every
    // test file looks as if the user made it.
    static void write(const fs::path& p, const std::string& text, mode_t mode = 0600) {
        testing::write_file(p, text, mode);
        own(p, mode);
    }

    // Defaults to the owner uid, so only cases that pass another uid act as a different invoker.
    std::expected<core::SecretBytes, TunnelError> read(const std::string& path, uid_t uid = k_user) {
        return read_request_bytes(path, uid);
    }

    std::optional<testing::TempDir> root_dir_;
    fs::path root_, dir_, file_;
};

TEST_F(RequestFileTest, ReadsAPrivateFileOfThePrivateDirectory) {
    const auto bytes = read(file_);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(core::as_text(*bytes), R"({"version":1})");

    // 16384 bytes is still read in full; the refusal cases show that 16385 bytes and an empty file
    // are refused.
    write(file_, std::string(16384, ' '));
    EXPECT_EQ(read(file_)->size(), 16384U);
}

TEST_F(RequestFileTest, RefusesEverythingElseAsPermissionAtRequestRead) {
    const TunnelError refused = TunnelError::of(TunnelFailureKind::permission, TunnelStage::request_read);
    struct Case {
        std::string_view name;
        std::function<void(RequestFileTest&)> arrange;
        std::string path;  // relative to the test root when not empty
        uid_t uid = k_user;
    };
    // Each case breaks exactly one condition in otherwise good state: wrong invoker, a loose or
    // sticky directory mode, the wrong owner, a loose or set-user-id file mode, a second hard
    // link, a bad size, no file, a non-regular file, or a path whose form or parent symlink must
    // be refused.
    const Case cases[] = {
        {"other invoking user", [](auto&) {}, "", 4343},
        {"directory mode 0750", [](auto& t) { own(t.dir_, 0750); }, ""},
        {"directory with sticky bit", [](auto& t) { own(t.dir_, 01700); }, ""},
        {"directory owned by root", [](auto& t) { ::lchown(t.dir_.c_str(), 0, 0); }, ""},
        {"file mode 0640", [](auto& t) { own(t.file_, 0640); }, ""},
        {"file set-user-id", [](auto& t) { own(t.file_, 04600); }, ""},
        {"file owned by root", [](auto& t) { ::lchown(t.file_.c_str(), 0, 0); }, ""},
        {"two links", [](auto& t) { fs::create_hard_link(t.file_, t.dir_ / "second"); }, ""},
        {"empty file", [](auto& t) { write(t.file_, ""); }, ""},
        {"16385 bytes", [](auto& t) { write(t.file_, std::string(16385, ' ')); }, ""},
        {"missing file", [](auto& t) { fs::remove(t.file_); }, ""},
        {"file is a symlink",
         [](auto& t) {
             write(t.dir_ / "real.json", "{}");
             fs::remove(t.file_);
             // The link targets a valid private file in the same directory, so the link itself is
             // the only reason for the refusal.
             fs::create_symlink(t.dir_ / "real.json", t.file_);
             ::lchown(t.file_.c_str(), k_user, k_user);
         },
         ""},
        {"file is a directory", [](auto& t) { fs::remove(t.file_); fs::create_directory(t.file_); own(t.file_, 0600); }, ""},
        {"fifo", [](auto& t) { fs::remove(t.file_); ::mkfifo(t.file_.c_str(), 0600); own(t.file_, 0600); }, ""},
        {"trailing slash", [](auto&) {}, "korvelant-request-x/request.json/"},
        {"trailing slash dot", [](auto&) {}, "korvelant-request-x/request.json/."},
        {"last component ..", [](auto& t) { fs::create_directory(t.dir_ / "sub"); own(t.dir_ / "sub", 0700); },
         "korvelant-request-x/sub/.."},
        {"parent is a symlink to the private directory",
         [](auto& t) { fs::create_directory_symlink(t.dir_, t.root_ / "link"); ::lchown((t.root_ / "link").c_str(), k_user, k_user); },
         "link/request.json"},
        {"relative path", [](auto&) {}, "relative"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every arrange step changes modes, owners or entries, so the directory is rebuilt before
        // each case to keep one case from leaking into the next.
        TearDown();
        SetUp();
        c.arrange(*this);
        std::string path = file_.string();
        // "relative" is a marker: the path becomes a bare relative name instead of being joined to
        // the test root.
        if (c.path == "relative") {
            path = "request.json";
        } else if (!c.path.empty()) {
            path = (root_ / c.path).string();
        }
        const auto outcome = read(path, c.uid);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), refused);
    }
}

TEST_F(RequestFileTest, AcceptsDotDotInTheMiddleOfThePath) {
    fs::create_directory(root_ / "a");
    // '..' in the middle stays in the lexical parent root/a/../korvelant-request-x, which the file
    // system resolves to the real private directory, so the read succeeds.
    EXPECT_TRUE(read((root_ / "a" / ".." / "korvelant-request-x" / "request.json").string()).has_value());
}

// check_private_dir looks at the final entry without following it: the root-owned 0700 directory
// passes for uid 0, a symlink to it fails as permission with no stage, a missing path fails, and
// the right directory fails for uid 1.
TEST(PrivateDir, ExaminesTheLinkItself) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const testing::TempDir temp;
    const fs::path root = temp.path();
    fs::create_directory(root / "d");
    ::chmod((root / "d").c_str(), 0700);
    fs::create_directory_symlink(root / "d", root / "link");
    EXPECT_TRUE(check_private_dir((root / "d").string(), 0).has_value());
    EXPECT_EQ(check_private_dir((root / "link").string(), 0).error(), TunnelError::of(TunnelFailureKind::permission));
    EXPECT_FALSE(check_private_dir((root / "missing").string(), 0).has_value());
    EXPECT_FALSE(check_private_dir((root / "d").string(), 1).has_value());
}

}  // namespace
}  // namespace korvelant::helper
