/*
 * Tests the engine installation steps one by one. The steps covered are hashing an engine file
 * while refusing links, directories, fifos, empty files and files over the size limit, comparing a
 * digest as text, checking the install target and the ELF header, and creating a temporary file
 * beside the engine that disappears when dropped. install_engine then runs on archives built by
 * the test, and each case checks that success yields a 0755 file with the expected digest and that
 * every refusal leaves the old engine unchanged and no temporary file. Expected errors come from
 * engine_at for a stage and coded with ENOENT for missing paths.
 */
#include "korvelant/runtime/engine/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "engine/engine_fixture.hpp"
#include "korvelant/core/uuid.hpp"

namespace korvelant::runtime {
namespace {

using namespace korvelant::testing;
using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;


TEST(HashEngineFile, HashesOnlyRegularFilesOfAllowedSize) {
    TempDir dir;
    const Bytes content = fake_elf("abc");
    write_file(dir / "engine", content, 0755);
    auto digest = hash_engine_file(dir / "engine", TunnelStage::engine_read);
    ASSERT_TRUE(digest.has_value());
    // The digest is the lower-case hex that sha256_hex gives for the same bytes.
    EXPECT_EQ(*digest, sha256_hex(content));

    write_file(dir / "empty", Bytes{}, 0755);
    // The link points at the valid engine above, yet it is refused: the path itself must be a
    // regular file, not merely lead to one.
    std::filesystem::create_symlink(dir / "engine", dir / "link");
    std::filesystem::create_directory(dir / "directory");
    // The fifo is made with POSIX mkfifo because std::filesystem has no call for it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string_view name;
        TunnelStage stage;
        TunnelError expected;
    };
    // Shape refusals carry whichever stage the caller passed. Missing paths add ENOENT, also when
    // a parent directory is missing ("missing/deeper"). An empty file is reported at engine_verify
    // even though engine_read was asked.
    const Case cases[] = {
        {"link", TunnelStage::engine_read, engine_at(TunnelStage::engine_read)},
        {"link", TunnelStage::engine_repair, engine_at(TunnelStage::engine_repair)},
        {"directory", TunnelStage::engine_read, engine_at(TunnelStage::engine_read)},
        {"fifo", TunnelStage::engine_read, engine_at(TunnelStage::engine_read)},
        {"missing", TunnelStage::engine_read, coded(engine_at(TunnelStage::engine_read), ENOENT)},
        {"missing/deeper", TunnelStage::engine_repair, coded(engine_at(TunnelStage::engine_repair), ENOENT)},
        {"empty", TunnelStage::engine_read, engine_at(TunnelStage::engine_verify)},
    };
    for (const auto& c : cases) {
        // The stage is part of the trace because "link" appears twice with different stages.
        SCOPED_TRACE(std::string(c.name) + " at " + std::string(protocol::wire_name(c.stage)));
        auto got = hash_engine_file(dir / c.name, c.stage);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.expected);
    }
}

TEST(HashEngineFile, AcceptsExactly128MiB) {
    TempDir dir;
    const auto path = dir / "big";
    write_file(path, Bytes{}, 0755);
    // resize_file extends the file sparsely, so the test reaches the 128 MiB limit without writing
    // that many bytes to disk.
    std::filesystem::resize_file(path, k_max_engine_file);  // sparse: reads as zeros
    auto digest = hash_engine_file(path, TunnelStage::engine_read);
    ASSERT_TRUE(digest.has_value());
    // 64 characters is the 32-byte SHA-256 digest in hex.
    EXPECT_EQ(digest->size(), 64u);
    std::filesystem::resize_file(path, k_max_engine_file + 1);
    auto over = hash_engine_file(path, TunnelStage::engine_read);
    ASSERT_FALSE(over.has_value());
    // One byte over the limit fails at engine_verify, like the empty file, instead of being
    // hashed.
    EXPECT_EQ(over.error(), engine_at(TunnelStage::engine_verify));
}

TEST(VerifyInstalledEngine, ComparesTheDigest) {
    TempDir dir;
    write_file(dir / "sing-box", fake_elf(), 0755);
    EXPECT_TRUE(verify_installed_engine(dir / "sing-box", sha256_hex(fake_elf())).has_value());
    auto other = verify_installed_engine(dir / "sing-box", sha256_hex(fake_elf("other")));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), engine_at(TunnelStage::engine_verify));
    // Upper-case hexadecimal is a different text, so a different digest.
    std::string upper = sha256_hex(fake_elf());
    // The cast to unsigned char before toupper avoids undefined behaviour for negative char
    // values; for hex digits it only raises a to f.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(verify_installed_engine(dir / "sing-box", upper).has_value());
}

// A missing path and a regular file are both acceptable targets. A link to a valid file, a
// dangling link and a directory are each refused at engine_repair.
TEST(EngineInstallTarget, AcceptsOnlyAbsentOrRegular) {
    TempDir dir;
    EXPECT_TRUE(check_engine_install_target(dir / "sing-box").has_value());
    write_file(dir / "sing-box", fake_elf(), 0755);
    EXPECT_TRUE(check_engine_install_target(dir / "sing-box").has_value());
    std::filesystem::create_symlink(dir / "sing-box", dir / "link");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    std::filesystem::create_directory(dir / "directory");
    for (const auto* name : {"link", "dangling", "directory"}) {
        SCOPED_TRACE(name);
        auto got = check_engine_install_target(dir / name);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), engine_at(TunnelStage::engine_repair));
    }
}

TEST(EngineTempFile, IsCreatedBesideTheEngineAndRemovedWhenDropped) {
    TempDir dir;
    std::filesystem::path path;
    {
        auto temp = create_engine_temp_file(dir.path(), "sing-box");
        ASSERT_TRUE(temp.has_value());
        path = temp->path();
        const std::string name = path.filename().string();
        // "sing-box.repair-" is 16 characters, then a 36-character UUID and ".tmp", 56 in all;
        // substr(16, 36) below is therefore exactly the UUID.
        ASSERT_EQ(name.size(), std::string_view("sing-box.repair-").size() + 36 + 4);
        EXPECT_TRUE(name.starts_with("sing-box.repair-"));
        EXPECT_TRUE(name.ends_with(".tmp"));
        EXPECT_TRUE(core::Uuid::parse(name.substr(16, 36)).has_value());
        EXPECT_EQ(path.parent_path(), dir.path());
        EXPECT_TRUE(std::filesystem::is_regular_file(path));
    }
    // The temporary object was destroyed at the end of the block, and its file went with it.
    EXPECT_FALSE(std::filesystem::exists(path));

    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
    // A directory reached through a symlink is refused, and is_empty on the real directory below
    // shows no file was created through the link.
    auto linked = create_engine_temp_file(dir / "linked", "sing-box");
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error(), engine_at(TunnelStage::engine_repair));
    // A missing directory gives ENOENT at the repair stage.
    auto missing = create_engine_temp_file(dir / "missing", "sing-box");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), coded(engine_at(TunnelStage::engine_repair), ENOENT));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "real"));
}

// The bytes from fake_elf pass, and so do their first 64, while 63 bytes fail: the checked header
// is 64 bytes long.
TEST(EngineBinaryFormat, WantsX86_64LinuxElf) {
    const Bytes good = fake_elf();
    EXPECT_TRUE(check_engine_binary_format(good, k_x86_64_linux_triple).has_value());
    EXPECT_TRUE(check_engine_binary_format(Bytes(good.begin(), good.begin() + 64), k_x86_64_linux_triple).has_value());
    struct Case {
        std::string_view name;
        std::size_t offset;
        std::uint8_t value;
    };
    // Each case changes one byte of the ELF header: the magic at offset 1, the class at 4 (1 means
    // 32-bit), the data encoding at 5 (2 means big-endian), and the two bytes of e_machine at 18
    // and 19 (183 is AArch64).
    const Case cases[] = {{"magic", 1, 'X'}, {"32-bit", 4, 1}, {"big-endian", 5, 2}, {"aarch64", 18, 183}, {"machine high byte", 19, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes changed = good;
        changed[c.offset] = c.value;
        EXPECT_FALSE(check_engine_binary_format(changed, k_x86_64_linux_triple).has_value());
    }
    EXPECT_FALSE(check_engine_binary_format(Bytes(good.begin(), good.begin() + 63), k_x86_64_linux_triple).has_value());
    // The same valid bytes are refused when a different target triple is asked for.
    EXPECT_FALSE(check_engine_binary_format(good, "aarch64-apple-darwin").has_value());
}

TEST(InstallEngine, InstallsAVerifiedBinaryWithMode0755) {
    TempDir dir;
    const TestRelease release = make_release();
    write_file(dir / "sing-box", to_bytes("old engine"), 0600);
    // Under umask 077 a mode taken from the creation mask would be 0700 or less; the expected 0755
    // shows the mode does not depend on the mask.
    const mode_t old_umask = ::umask(077);
    auto temp = create_engine_temp_file(dir.path(), "sing-box");
    ASSERT_TRUE(temp.has_value());
    auto installed = install_engine(release.archive, release.artifact, k_x86_64_linux_triple, dir / "sing-box",
                                    std::move(*temp));
    ::umask(old_umask);
    ASSERT_TRUE(installed.has_value()) << protocol::to_json(installed.error());
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "sing-box").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(hash_engine_file(dir / "sing-box", TunnelStage::engine_read).value(), release.artifact.binary_sha256);
    EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

// Each case changes one input, and every refusal must be engine_repair, leave no temporary file
// and keep the old engine's bytes.
TEST(InstallEngine, RefusesBadArchivesAndLeavesNothingBehind) {
    const TestRelease release = make_release();
    const TestRelease not_elf = make_release(to_bytes("#!/bin/sh\necho not an engine\n"));
    const TestRelease empty = make_release(Bytes{});
    using Change = std::function<void(Bytes&, CheckedArtifact&)>;
    struct Case {
        std::string_view name;
        Change change;
    };
    // take swaps in another release's archive and artifact; it captures r by reference, and
    // not_elf and empty live until the end of the test.
    const auto take = [](const TestRelease& r) {
        return Change([&r](Bytes& a, CheckedArtifact& art) { a = r.archive; art = r.artifact; });
    };
    // Cases that replace the archive also recompute archive_sha256, so the archive digest passes
    // and the case reaches the check it aims at: size, format, entry or binary. "archive changed"
    // flips the last byte without updating the digest.
    const Case cases[] = {
        {"archive digest differs", [](Bytes&, CheckedArtifact& a) { a.archive_sha256[0] ^= 1; }},
        {"archive changed", [](Bytes& a, CheckedArtifact&) { a.back() ^= 1; }},
        {"archive over 64 MiB",
         [](Bytes& a, CheckedArtifact& art) { a.resize(k_max_engine_archive + 1); art.archive_sha256 = sha256_hex(a); }},
        {"entry name refused", [](Bytes&, CheckedArtifact& a) { a.archive_entry = "../sing-box"; }},
        {"entry absent", [](Bytes&, CheckedArtifact& a) { a.archive_entry = "sing-box"; }},
        {"unknown format",
         [](Bytes& a, CheckedArtifact& art) { a = to_bytes("plain bytes, no archive"); art.archive_sha256 = sha256_hex(a); }},
        {"single gzip magic byte", [](Bytes& a, CheckedArtifact& art) { a = Bytes{0x1F}; art.archive_sha256 = sha256_hex(a); }},
        {"binary digest differs", [](Bytes&, CheckedArtifact& a) { a.binary_sha256[5] ^= 1; }},
        {"binary not ELF", take(not_elf)},
        {"binary empty", take(empty)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "sing-box", to_bytes("old engine"), 0755);
        Bytes archive = release.archive;
        CheckedArtifact artifact = release.artifact;
        c.change(archive, artifact);
        auto temp = create_engine_temp_file(dir.path(), "sing-box");
        ASSERT_TRUE(temp.has_value());
        auto got = install_engine(archive, artifact, k_x86_64_linux_triple, dir / "sing-box", std::move(*temp));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), engine_at(TunnelStage::engine_repair));
        EXPECT_TRUE(temp_files_in(dir.path()).empty());
        // The old engine still hashes to "old engine", so no refusal touched the target.
        EXPECT_EQ(hash_engine_file(dir / "sing-box", TunnelStage::engine_read).value(), sha256_hex(to_bytes("old engine")));
    }
}

// The last argument is a digest computed during the download. A wrong one makes the install fail
// even though the archive bytes match the artifact, and then nothing appears at the engine path.
TEST(InstallEngine, ComparesTheArchiveDigestTakenWhileDownloading) {
    const TestRelease release = make_release();
    const core::Sha256Digest right = core::sha256(release.archive);
    const core::Sha256Digest other = core::sha256(to_bytes("other bytes"));
    for (const auto* digest : {&right, &other}) {
        SCOPED_TRACE(digest == &right ? "right" : "other");
        TempDir dir;
        auto temp = create_engine_temp_file(dir.path(), "sing-box");
        ASSERT_TRUE(temp.has_value());
        auto got = install_engine(release.archive, release.artifact, k_x86_64_linux_triple, dir / "sing-box",
                                  std::move(*temp), digest);
        EXPECT_EQ(got.has_value(), digest == &right);
        if (!got) {
            EXPECT_EQ(got.error(), engine_at(TunnelStage::engine_repair));
            EXPECT_FALSE(std::filesystem::exists(dir / "sing-box"));
        }
        EXPECT_TRUE(temp_files_in(dir.path()).empty());
    }
}

TEST(InstallEngine, RefusesATargetSwappedForALinkBeforeTheRename) {
    TempDir dir;
    const TestRelease release = make_release();
    write_file(dir / "elsewhere", to_bytes("victim"), 0755);
    auto temp = create_engine_temp_file(dir.path(), "sing-box");
    ASSERT_TRUE(temp.has_value());
    // The link appears after the temporary file was made: the re-check before the rename sees it.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "sing-box");
    auto got = install_engine(release.archive, release.artifact, k_x86_64_linux_triple, dir / "sing-box", std::move(*temp));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), engine_at(TunnelStage::engine_repair));
    // The link is still in place after the refusal.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "sing-box"));
    EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

}  // namespace
}  // namespace korvelant::runtime
