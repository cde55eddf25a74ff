/*
 * Tests for the request file that the helper reads: one private directory named with the
 * "korvelant-request-" prefix under TMPDIR, holding a single request.json at 0600. A body has to
 * be between 1 and 16384 bytes long, and a failed write leaves nothing behind. An existing entry
 * is never reused, and a missing parent is never created. The file written for a session request
 * is compact JSON whose guard removes it when it goes out of scope.
 */
#include "korvelant/runtime/tunnel/request_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <functional>

#include "tunnel/tunnel_fixture.hpp"

// As user 65534 (as_nobody.cpp): the request file is written only by a user, and only a user is
// bound by the permissions it checks.

namespace korvelant::runtime {
namespace {

namespace fs = std::filesystem;
using protocol::TunnelError;
using protocol::TunnelFailureKind;

// The whole mode in octal and the link count, without following a link.
std::string describe(const fs::path& path) {
    // Uses lstat so a link is described as itself. The mode keeps its file-type bits, so a
    // directory shows as 40700 and a regular file as 100600.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode);
    return std::string{mode} + " links=" + std::to_string(st.st_nlink);
}

// Names joined with a trailing space each; an empty string means the directory is empty.
std::string entries(const fs::path& dir) {
    std::string names;
    for (const auto& entry : fs::directory_iterator(dir)) names += entry.path().filename().string() + " ";
    return names;
}

TEST(CreateRequestFile, WritesOnePrivateFileOrLeavesNothing) {
    const struct {
        std::string_view name;
        std::size_t body_size;
        std::function<void()> arrange;  // in the child, before the write
        bool written;
    } rows[] = {
        {"the largest body", 16384, [] { ::umask(022); }, true},
        {"a one-byte body", 1, [] { ::umask(077); }, true},
        {"one byte too many", 16385, [] {}, false},
        {"an empty body", 0, [] {}, false},
        {"a umask that takes the owner's bits", 100, [] { ::umask(0277); }, false},
        {"a write that fails half-way",
         1000,
         [] {
             ::signal(SIGXFSZ, SIG_IGN);
             // With SIGXFSZ ignored, a write past 100 bytes fails with an error instead of killing
             // the child, so the 1000-byte body stops part of the way through.
             const rlimit small{100, 100};
             ::setrlimit(RLIMIT_FSIZE, &small);
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const testing::TempDir tmp;
        testing::set_or_fail("TMPDIR", tmp.path().string());
        // Runs in a child process so that the umask, the signal disposition and the file-size
        // limit set by a row do not carry over into this process.
        const std::string outcome = testing::run_in_child([&] {
            row.arrange();
            const std::string body(row.body_size, 'x');
            auto written = create_request_file(core::as_bytes(body));
            if (!written) return protocol::to_json(written.error());
            // The first 18 characters are exactly "korvelant-request-"; cutting there drops the
            // part of the directory name that differs from run to run.
            return written->parent_path().filename().string().substr(0, 18) + " " + written->filename().string() + " " +
                   describe(written->parent_path()) + " " + describe(*written) + " size=" +
                   std::to_string(fs::file_size(*written));
        });
        ::unsetenv("TMPDIR");
        if (row.written) {
            // links=2 is an empty directory's own entry plus its "." entry, showing that
            // request.json is the only thing created in it.
            EXPECT_EQ(outcome, "korvelant-request- request.json 40700 links=2 100600 links=1 size=" +
                                   std::to_string(row.body_size));
        } else {
            EXPECT_EQ(outcome, protocol::to_json(TunnelError::of(TunnelFailureKind::permission)));
            // A refused or failed write removes its directory too, so TMPDIR is left empty.
            EXPECT_EQ(entries(tmp.path()), "");
        }
    }
}

TEST(CreateRequestFile, NeverTakesOverAnExistingEntry) {
    const testing::TempDir tmp;
    const fs::path taken = tmp / "korvelant-request-taken";
    fs::create_directory(taken);
    fs::permissions(taken, fs::perms::owner_all);
    testing::write_file(taken / "mine", "kept", 0600);
    // The directory already exists with a file inside it; the call is refused and the existing
    // file keeps its contents.
    const auto refused = create_request_file_at(taken, core::as_bytes("{}"));
    EXPECT_EQ(refused, std::unexpected(TunnelError::of(TunnelFailureKind::permission)));
    EXPECT_EQ(testing::read_file(taken / "mine"), "kept");
    EXPECT_EQ(entries(taken), "mine ");

    // A parent that does not exist is not made.
    EXPECT_FALSE(create_request_file_at(tmp / "absent" / "korvelant-request-x", core::as_bytes("{}")).has_value());
    // The missing parent is not made on the way to the refusal.
    EXPECT_FALSE(fs::exists(tmp / "absent"));
}

TEST(WriteRequestFileTask, WritesTheCompactBodyAndItsGuardRemovesIt) {
    const testing::TempDir tmp;
    testing::set_or_fail("TMPDIR", tmp.path().string());
    const std::string_view base = protocol::builtin_api_base_url();
    auto request = protocol::new_session_request(4242, core::SecretString{R"(a"b\c)"}, std::string{base}, base);
    ASSERT_TRUE(request.has_value());
    // A compact body with no spaces; the token a"b\c is escaped as a\"b\\c.
    const std::string expected = R"({"version":1,"control_port":4242,"control_nonce":")" +
                                 std::string{request->control_nonce.view()} + R"(","device_token":"a\"b\\c","api_base_url":")" +
                                 std::string{protocol::builtin_api_base_url()} + R"("})";
    auto shared = std::make_shared<const protocol::SessionRequest>(std::move(*request));
    {
        auto guard = write_request_file_task(shared, protocol::builtin_api_base_url());
        ASSERT_TRUE(guard.has_value());
        EXPECT_EQ(testing::read_file(guard->path()), expected);
        // The file sits in its own directory directly under TMPDIR.
        EXPECT_EQ(guard->path().parent_path().parent_path(), tmp.path());
    }
    // Leaving the guard's scope removes both request.json and its directory.
    EXPECT_EQ(entries(tmp.path()), "");

    // An invalid request is refused before anything is made.
    auto invalid = std::make_shared<protocol::SessionRequest>(*shared);
    // Port 0 makes the request invalid, so the write is refused with a protocol error before
    // anything is created.
    invalid->control_port = 0;
    EXPECT_EQ(write_request_file_task(invalid, protocol::builtin_api_base_url()).error(), TunnelError::protocol());
    // So is one naming another base than the program's.
    EXPECT_EQ(write_request_file_task(shared, "https://localhost:18443").error(), TunnelError::protocol());
    EXPECT_EQ(entries(tmp.path()), "");
    ::unsetenv("TMPDIR");

    // Removing what is gone already does nothing.
    remove_request_file(tmp / "korvelant-request-gone" / "request.json");
}

}  // namespace
}  // namespace korvelant::runtime
