/*
 * Checks how engine install and repair report failures, and which owner and mode they give files,
 * when run without root's rights. Each case prepares directories as root. It then runs the code
 * under test through run_as_nobody, which hands back a string, "ok" or a TunnelError's JSON, so
 * results compare as plain text. Every case is skipped unless the test process itself runs as
 * root.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "engine/http_double.hpp"
#include "engine/repair_fixture.hpp"

// Cases that only mean something without root's rights: each runs in a child process that first
// does what needs root (a private read-only mount) and then becomes user 65534.

namespace korvelant::runtime {
namespace {

using namespace korvelant::testing;
using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;


// Folds a void-or-error result into one string, "ok" on success and otherwise the error's JSON, so
// several outcomes can be joined with spaces and matched in a single EXPECT_EQ.
std::string outcome_text(const std::expected<void, TunnelError>& result) {
    return result ? std::string("ok") : protocol::to_json(result.error());
}

class UnprivilegedInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // The effective user id decides whether the process may switch users and make mounts, so
        // without it the cases cannot mean anything and are skipped rather than failed.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    }
    // Returns only the outcome as text, not the created file, because the lambda's result is what
    // comes back from the child process.
    static std::string create_temp_as_user(const std::filesystem::path& directory) {
        auto temp = create_engine_temp_file(directory, "sing-box");
        return temp ? std::string("ok") : protocol::to_json(temp.error());
    }
};

TEST_F(UnprivilegedInstall, ReadOnlyOrForeignDirectoryIsAPermissionFailure) {
    TempDir dir{0755};
    // Owned by root, mode 0755: the user may look but not create.
    const std::string denied = run_as_nobody([&] { return create_temp_as_user(dir.path()); });
    // The refusal surfaces as a permission failure at the engine_repair stage carrying errno
    // EACCES.
    EXPECT_EQ(denied, protocol::to_json(coded(TunnelError::of(TunnelFailureKind::permission, TunnelStage::engine_repair), EACCES)));

    // The user's own directory on a read-only mount, in a private mount namespace of the child.
    const auto own = dir / "own";
    std::filesystem::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), k_nobody, k_nobody), 0);
    // Runs in the child before it drops root. It makes a new mount namespace, then makes /
    // recursively private so the following mounts do not propagate out. It bind-mounts own onto
    // itself, because a read-only remount applies to a mount point, and remounts that bind
    // read-only. The && chain yields false at the first failing step.
    const auto read_only = [&] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(own.c_str(), own.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               ::mount(nullptr, own.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    };
    // The user owns this directory, so permission bits would allow the create. Only the read-only
    // mount can refuse it, which is why the expected code is EROFS rather than EACCES.
    const std::string erofs = run_as_nobody([&] { return create_temp_as_user(own); }, read_only);
    EXPECT_EQ(erofs, protocol::to_json(coded(TunnelError::of(TunnelFailureKind::permission, TunnelStage::engine_repair), EROFS)));
    // The failed create must leave nothing behind. The read-only mount existed only in the child's
    // namespace, so the parent sees the real directory.
    EXPECT_TRUE(std::filesystem::is_empty(own));
}

TEST_F(UnprivilegedInstall, UserInstallHonoursModeAndRefusesLinks) {
    TempDir dir{0755};
    const auto own = dir / "own";
    std::filesystem::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), k_nobody, k_nobody), 0);
    const TestRelease release = make_release();

    // A 077 mask would strip group and other bits from a newly created file, so the 0755 found
    // below shows that the installer sets the mode itself.
    const std::string installed = run_as_nobody([&] {
        ::umask(077);
        auto temp = create_engine_temp_file(own, "sing-box");
        if (!temp) return protocol::to_json(temp.error());
        return outcome_text(install_engine(release.archive, release.artifact, k_x86_64_linux_triple, own / "sing-box",
                                           std::move(*temp)));
    });
    EXPECT_EQ(installed, "ok");
    struct stat st {};
    ASSERT_EQ(::lstat((own / "sing-box").c_str(), &st), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits, so any stray special bit also fails the check.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The installed file belongs to the user who ran the install, not to root, which made the
    // parent directory.
    EXPECT_EQ(st.st_uid, k_nobody);

    // A link at the engine path, even to a valid engine: never hashed through, never replaced.
    std::filesystem::rename(own / "sing-box", own / "real");
    // The link points at the engine just installed, so the content it reaches has the expected
    // hash; only the fact that the path is a link can make the checks refuse it.
    std::filesystem::create_symlink(own / "real", own / "sing-box");
    const std::string linked = run_as_nobody([&] {
        // A read-side verify and the install-target check both run through the link. Each must
        // refuse it, at engine_read and at engine_repair respectively.
        auto verified = verify_installed_engine(own / "sing-box", release.artifact.binary_sha256);
        return outcome_text(verified) + " " + outcome_text(check_engine_install_target(own / "sing-box"));
    });
    EXPECT_EQ(linked, protocol::to_json(engine_at(TunnelStage::engine_read)) + " " +
                          protocol::to_json(engine_at(TunnelStage::engine_repair)));
    // Neither check may leave a temporary file in the directory.
    EXPECT_TRUE(temp_files_in(own).empty());
}

TEST_F(UnprivilegedInstall, RepairInAnUnwritableDirectoryFailsBeforeAnyReport) {
    TempDir dir{0755};
    const TestRelease release = make_release();
    const std::string outcome = run_as_nobody([&] {
        // The HTTP double would serve the release archive, so any download attempt would show up
        // in http.requests.
        HttpDouble http;
        http.responses[k_release_url] = ScriptedResponse{.body = {release.archive}};
        std::vector<bool> progress;
        const EngineRepair repair(spec_with(manifest_text(fields_for(release))), dir.path(), http.transport());
        // Each progress report is recorded. Zero reports and zero requests show that the
        // writability check fails before the first report and before any network call.
        const auto result = repair.repair([&](bool repairing) { progress.push_back(repairing); });
        return outcome_text(result) + " reports=" + std::to_string(progress.size()) +
               " requests=" + std::to_string(http.requests.size());
    });
    EXPECT_EQ(outcome, protocol::to_json(coded(TunnelError::of(TunnelFailureKind::permission, TunnelStage::engine_repair), EACCES)) +
                           " reports=0 requests=0");
    // The root-owned directory stays untouched.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace korvelant::runtime
