/*
 * Tests engine staging: finding the engine beside the helper, stage_engine with its stage lock and
 * session directories, parsing and writing the engine record, and sweeping stale sessions.
 * stage_engine reads the engine from the source directory and checks its digest against the
 * manifest. It holds the stage root's lock and writes the engine and config into a fresh session
 * directory, which the returned StagedEngine removes when destroyed unless retained. Every failure
 * is compared as JSON with the kind and stage it must report, and none may leave a session
 * directory unless the case says so. Cases that change process-wide state run in a forked child.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "engine_test_support.hpp"
#include "korvelant/testing/seccomp.hpp"

namespace korvelant::helper {
namespace {

using protocol::TunnelFailureKind;
using protocol::TunnelStage;
using test::EngineSource;
using test::session_dirs;
namespace fs = std::filesystem;

using test::k_config;

// Builds an expected error with an optional errno, e.g. error(engine, engine_read, ENOENT) for a
// source file that is not there.
TunnelError error(TunnelFailureKind kind, TunnelStage stage, std::optional<std::uint32_t> code = std::nullopt) {
    TunnelError e = TunnelError::of(kind, stage);
    e.native_code = code;
    return e;
}

// Gives "staged" or the error's JSON, so a mismatch prints the actual error readably.
std::string outcome_text(const std::expected<StagedEngine, TunnelError>& staged) {
    return staged ? "staged" : protocol::to_json(staged.error());
}

// The path is the executable's directory with "sing-box" appended, so "/x" gives "/sing-box". The
// path of a removed executable still gives its directory. A bare root, a relative path or an empty
// string gives none.
TEST(EngineSourcePath, IsTheExecutablesDirectoryJoinedWithTheEngine) {
    struct Case {
        std::string_view exe;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"/usr/libexec/korvelant/korvelant-network-helper", "/usr/libexec/korvelant/sing-box"},
        {"/x", "/sing-box"},
        {"/", std::nullopt},
        {"/opt/k/helper (deleted)", "/opt/k/sing-box"},
        {"relative/helper", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        EXPECT_EQ(engine_source_path(c.exe), c.path);
    }
}

TEST(EngineStaging, WritesTheVerifiedEngineAndTheConfiguration) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    EngineSource source;
    auto staged = stage_engine(k_config, source.settings());
    ASSERT_TRUE(staged) << outcome_text(staged);
    const fs::path dir = staged->session_dir();
    EXPECT_EQ(dir.parent_path(), source.root);
    // The session name is "session-" plus a lower-case version-4 UUID: 4 as the version digit and
    // 8, 9, a or b as the variant digit.
    EXPECT_TRUE(std::regex_match(dir.filename().string(),
                                 std::regex{"session-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"}));
    EXPECT_EQ(staged->engine_path(), (dir / "sing-box").string());
    EXPECT_EQ(staged->config_path(), (dir / "config.json").string());

    struct stat st {};
    ASSERT_EQ(::lstat(source.root.c_str(), &st), 0);
    // The root and the session directory are 0700. The engine is a root-owned 0700 regular file
    // with a single link, the config is 0600, and nothing else sits in the directory.
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
    ASSERT_EQ(::lstat(staged->engine_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0700);
    EXPECT_EQ(st.st_uid, 0U);
    EXPECT_EQ(st.st_nlink, 1U);
    ASSERT_EQ(::lstat(staged->config_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0600);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 2U);
    EXPECT_EQ(testing::read_file(staged->engine_path()), source.engine);
    EXPECT_EQ(testing::read_file(staged->config_path()), k_config.view());
    // A script starts from its path: the kernel cannot hand a close-on-exec memory file to its
    // interpreter.
    EXPECT_EQ(staged->engine_image(), -1);

    // One session at a time: a second staging beside a live one is refused, and nothing of it
    // stays (the stage lock's own tests say more).
    EXPECT_EQ(outcome_text(stage_engine(k_config, source.settings())),
              protocol::to_json(error(TunnelFailureKind::engine, TunnelStage::interface_inspect)));
    // The refused second staging left nothing, so only the live session's directory exists.
    EXPECT_EQ(session_dirs(source.root), 1U);
    const std::string first_dir = staged->session_dir();
    { const StagedEngine released = std::move(*staged); }
    // Moving the session into a StagedEngine that goes out of scope at once removes its directory.
    EXPECT_EQ(session_dirs(source.root), 0U);

    // An existing root is fine; every session has its own directory.
    auto second = stage_engine(k_config, source.settings());
    ASSERT_TRUE(second) << outcome_text(second);
    EXPECT_EQ(session_dirs(source.root), 1U);
    // Each staging makes a new directory name, even at the same stage root.
    EXPECT_NE(second->session_dir(), first_dir);
    { const StagedEngine last = std::move(*second); }
    EXPECT_EQ(session_dirs(source.root), 0U);
    EXPECT_TRUE(fs::is_directory(source.root)) << "the stage root is never removed";
}

TEST(EngineStaging, RetainKeepsTheSessionDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    EngineSource source;
    std::string dir;
    {
        auto staged = stage_engine(k_config, source.settings());
        ASSERT_TRUE(staged) << outcome_text(staged);
        dir = staged->session_dir();
        // With retain set, the StagedEngine leaves its directory when it goes out of scope.
        staged->set_retain();
    }
    EXPECT_TRUE(fs::exists(fs::path{dir} / "sing-box"));
    EXPECT_TRUE(fs::exists(fs::path{dir} / "config.json"));
}

TEST(EngineStaging, SealsAnElfEngineIntoAMemoryFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    EngineSource source{testing::read_file("/bin/true")};
    ASSERT_FALSE(source.engine.empty());
    auto staged = stage_engine(k_config, source.settings());
    ASSERT_TRUE(staged) << outcome_text(staged);
    const int image = staged->engine_image();
    // An ELF engine gets a memory-file descriptor above the three standard ones. It is sealed
    // against shrinking, growing, writing and further seals, it is close-on-exec, and it holds the
    // engine's bytes. The write seal makes the write fail.
    ASSERT_GE(image, 3);
    EXPECT_EQ(::fcntl(image, F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    EXPECT_EQ(::fcntl(image, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(testing::read_file("/proc/self/fd/" + std::to_string(image)), source.engine);
    EXPECT_EQ(::write(image, "x", 1), -1);
}

enum class DirState { none, left_in_place };

// Each case edits a fresh EngineSource or its settings before staging. expected is the exact error
// the staging must give.
struct FailureCase {
    std::string_view name;
    std::function<void(EngineSource&, StageSettings&)> arrange;
    TunnelError expected;
    DirState dir = DirState::none;
};

TEST(EngineStaging, FailsWithTheRowOfEachFailure) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    const auto engine_read = [](std::optional<std::uint32_t> code = std::nullopt) {
        return error(TunnelFailureKind::engine, TunnelStage::engine_read, code);
    };
    // Stage-root problems report permission at engine_stage. Source-file problems report
    // engine_read: a link gives ELOOP, an absent file ENOENT, and a directory, a second hard link,
    // an empty file or k_max_engine_bytes + 1 bytes give no code. Manifest and digest mismatches
    // report engine_verify.
    const TunnelError not_private = error(TunnelFailureKind::permission, TunnelStage::engine_stage);
    const TunnelError unverified = error(TunnelFailureKind::engine, TunnelStage::engine_verify);
    // The digest of EngineSource's default script. Cases that swap the manifest keep it, so only
    // the field they change can fail.
    const std::string good_digest = test::digest_of("#!/bin/sh\nexit 0\n");
    const FailureCase cases[] = {
        {"stage root cannot be created", [](auto& s, auto& settings) { settings.stage_root = (s.dir / "no/root").string(); },
         not_private},
        {"stage root mode 0755", [](auto& s, auto&) { fs::create_directory(s.root); fs::permissions(s.root, fs::perms(0755)); },
         not_private},
        {"stage root of another owner",
         [](auto& s, auto&) {
             fs::create_directory(s.root);
             // chown hands the new stage root to the nobody user.
             ASSERT_EQ(::chown(s.root.c_str(), testing::k_nobody, testing::k_nobody), 0);
         },
         not_private},
        {"stage root is a link",
         [](auto& s, auto&) {
             fs::create_directory(s.dir / "real");
             // Here the stage root is a link to a real directory. The loop also checks that no
             // session directory appeared behind the link.
             fs::create_directory_symlink(s.dir / "real", s.root);
         },
         not_private},
        {"source directory relative", [](auto&, auto& settings) { settings.source_dir = "relative/dir"; }, engine_read()},
        {"source is a link",
         [](auto& s, auto&) {
             fs::rename(s.source / "sing-box", s.source / "real");
             fs::create_symlink(s.source / "real", s.source / "sing-box");
         },
         engine_read(ELOOP)},
        {"source missing", [](auto& s, auto&) { fs::remove(s.source / "sing-box"); }, engine_read(ENOENT)},
        {"source is a directory",
         [](auto& s, auto&) {
             fs::remove(s.source / "sing-box");
             fs::create_directory(s.source / "sing-box");
         },
         engine_read()},
        {"source has two links", [](auto& s, auto&) { fs::create_hard_link(s.source / "sing-box", s.dir / "second"); },
         engine_read()},
        {"source empty", [](auto& s, auto&) { fs::resize_file(s.source / "sing-box", 0); }, engine_read()},
        {"source one byte too large",
         [](auto& s, auto&) { fs::resize_file(s.source / "sing-box", k_max_engine_bytes + 1); }, engine_read()},
        {"manifest unreadable", [](auto&, auto& settings) { settings.manifest_text = "{"; }, unverified},
        {"manifest without the linux target",
         [&](auto&, auto& settings) { settings.manifest_text = test::manifest_for(good_digest, "1.14.4", "x86_64-apple-darwin"); },
         unverified},
        {"manifest of another version",
         [&](auto&, auto& settings) { settings.manifest_text = test::manifest_for(good_digest, "1.14.3"); }, unverified},
        {"digest in upper case",
         [&](auto&, auto& settings) {
             std::string upper = good_digest;
             // Only the hex letters change case. The manifest must carry the digest exactly as
             // lower-case hex, so this one fails to verify.
             for (char& c : upper) c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
             settings.manifest_text = test::manifest_for(upper);
         },
         unverified},
        {"one byte differs",
         [](auto& s, auto&) { testing::write_file(s.source / "sing-box", "#!/bin/sh\nexit 1\n", 0755); }, unverified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineSource source;
        StageSettings settings = source.settings();
        c.arrange(source, settings);
        const auto staged = stage_engine(k_config, settings);
        EXPECT_EQ(outcome_text(staged), protocol::to_json(c.expected));
        // Whatever failed, no session directory is left, whether at the root or at the link
        // target.
        EXPECT_EQ(session_dirs(source.root), 0U);
        EXPECT_EQ(session_dirs(source.dir / "real"), 0U);
    }
}

// Cases that change the process itself (user, umask, mounts, system calls) run in a child.
std::string stage_in_child(const StageSettings& settings, const core::SecretString& config,
                           const std::function<bool()>& prepare, const fs::path& root, std::size_t expected_dirs) {
    // The StagedEngine is destroyed inside the block before the count, so a successful staging
    // also cleans up. A count other than expected is appended to the text, and the comparison then
    // fails.
    return testing::run_in_child([&]() -> std::string {
        if (prepare && !prepare()) return "preparation failed";
        std::string text;
        {
            const auto staged = stage_engine(config, settings);
            text = outcome_text(staged);
        }
        const std::size_t dirs = session_dirs(root);
        if (dirs != expected_dirs) return text + " with " + std::to_string(dirs) + " session directories";
        return text;
    });
}

// A new mount namespace with / made private, so later mounts stay within this process and its
// children.
bool private_mounts() { return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0; }

// A 16 KiB tmpfs as the stage root is too small for the 200000-byte engine or config, so writing
// one of them fails.
bool small_tmpfs(const fs::path& root) {
    fs::create_directory(root);
    return private_mounts() && ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=16k,mode=0700") == 0;
}

TEST(EngineStaging, FailsWithTheRowOfEachFailureInAChild) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    const std::string big(200000, '#');
    struct ChildCase {
        std::string_view name;
        std::string engine = "#!/bin/sh\nexit 0\n";
        std::function<bool(EngineSource&, StageSettings&)> prepare;
        TunnelError expected;
        std::size_t dirs = 0;
        core::SecretString config = k_config;
    };
    // Bind-mounting the root read-only stops the session directory from being created. A failed
    // readlink of the helper's own executable gives engine_read with EACCES. A failing fchmod
    // gives stage_inspect. A full tmpfs gives stage_write, for the engine or for the
    // configuration.
    const ChildCase cases[] = {
        {"session directory cannot be created", "#!/bin/sh\nexit 0\n",
         [](auto& s, auto&) {
             fs::create_directory(s.root);
             // The root is bind-mounted onto itself and then remounted read-only, so the directory
             // stays but nothing can be created in it.
             return private_mounts() && ::mount(s.root.c_str(), s.root.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    ::mount(nullptr, s.root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
         },
         error(TunnelFailureKind::permission, TunnelStage::engine_stage)},
        {"session directory fails its check", "#!/bin/sh\nexit 0\n",
         [](auto& s, auto&) {
             // With umask 0277, the session directory is created 0500, fails the check on its
             // mode, and stays behind; this is the only case expecting one directory.
             fs::create_directory(s.root);
             fs::permissions(s.root, fs::perms(0700));
             ::umask(0277);
             return true;
         },
         error(TunnelFailureKind::permission, TunnelStage::engine_stage), 1},
        {"own executable unreadable", "#!/bin/sh\nexit 0\n",
         [](auto&, auto& settings) {
             // With no source directory, staging falls back to the helper's own executable path.
             // Both readlink calls are made to fail with EACCES.
             settings.source_dir.reset();
             return testing::fail_syscall_with(SYS_readlink, EACCES) && testing::fail_syscall_with(SYS_readlinkat, EACCES);
         },
         error(TunnelFailureKind::engine, TunnelStage::engine_read, EACCES)},
        {"read error", "#!/bin/sh\nexit 0\n# " + std::string(765, 'x') + "\n",
         [](auto& s, auto&) {
             // The filter matches only read calls whose argument at index 2, the byte count,
             // equals the engine's size plus one. Other reads in the child still work.
             return testing::fail_syscall_with(SYS_read, EIO, testing::SyscallArgument{2, static_cast<std::uint32_t>(s.engine.size() + 1)});
         },
         error(TunnelFailureKind::engine, TunnelStage::engine_read, EIO)},
        {"writing the engine fails", "#!/bin/sh\n" + big + "\n", [](auto& s, auto&) { return small_tmpfs(s.root); },
         error(TunnelFailureKind::permission, TunnelStage::stage_write)},
        {"the staged engine fails its seal", "#!/bin/sh\nexit 0\n",
         [](auto&, auto&) { return testing::fail_syscall_with(SYS_fchmod, EPERM); },
         error(TunnelFailureKind::permission, TunnelStage::stage_inspect)},
        {"writing the configuration fails", "#!/bin/sh\nexit 0\n", [](auto& s, auto&) { return small_tmpfs(s.root); },
         error(TunnelFailureKind::permission, TunnelStage::stage_write), 0, core::SecretString{big}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineSource source{c.engine};
        StageSettings settings = source.settings();
        const auto outcome = stage_in_child(
            settings, c.config, [&] { return c.prepare(source, settings); }, source.root, c.dirs);
        EXPECT_EQ(outcome, protocol::to_json(c.expected));
    }

    EngineSource source;
    // As the nobody user, staging refuses at engine_stage before it creates the stage root.
    const auto as_nobody = testing::run_as_nobody([&]() -> std::string { return outcome_text(stage_engine(k_config, source.settings())); });
    EXPECT_EQ(as_nobody, protocol::to_json(error(TunnelFailureKind::permission, TunnelStage::engine_stage)));
    EXPECT_FALSE(fs::exists(source.root));
}

// A process of the test's own that ignores SIGTERM, as an engine left behind by a killed helper may.
struct StubbornProcess {
    StubbornProcess() {
        pid = ::fork();
        // The forked child ignores SIGTERM and pauses forever, so only SIGKILL ends it.
        if (pid == 0) {
            ::signal(SIGTERM, SIG_IGN);
            for (;;) ::pause();
        }
    }
    ~StubbornProcess() {
        // A child not yet reaped is killed and reaped here, so no case leaves it running.
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // True once it has ended, reaped here.
    bool ended() {
        if (reaped) return true;
        int status = 0;
        // WNOHANG makes this a check rather than a wait. A true result is remembered, since the
        // pid can be reaped only once.
        reaped = ::waitpid(pid, &status, WNOHANG) == pid;
        return reaped;
    }
    pid_t pid = -1;
    bool reaped = false;
};

TEST(EngineRecord, ReadsOnlyAnExactRecord) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::optional<EngineRecord> record;
    };
    // A record is accepted only as "pid start\n". The pid runs from 1 to 4194304 and the start
    // time must fit in 64 bits, in plain decimal with no leading zero or sign, one space and one
    // final line feed.
    const Case cases[] = {
        {"plain", "1234 98765\n", EngineRecord{1234, 98765}},
        {"largest pid and time", "4194304 18446744073709551615\n", EngineRecord{4194304, UINT64_MAX}},
        {"start time zero", "1 0\n", EngineRecord{1, 0}},
        {"pid zero", "0 5\n", std::nullopt},
        {"pid past the kernel's largest", "4194305 5\n", std::nullopt},
        {"time past 64 bits", "7 18446744073709551616\n", std::nullopt},
        {"no line feed", "7 5", std::nullopt},
        {"two line feeds", "7 5\n\n", std::nullopt},
        {"leading zero", "07 5\n", std::nullopt},
        {"sign", "+7 5\n", std::nullopt},
        {"negative pid", "-7 5\n", std::nullopt},
        {"two spaces", "7  5\n", std::nullopt},
        {"tab", "7\t5\n", std::nullopt},
        {"third field", "7 5 9\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"NUL inside", std::string_view{"7 5\0\n", 5}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_engine_record(c.text), c.record);
        // Every record that parses is written back to exactly the text it came from.
        if (c.record) {
            EXPECT_EQ(engine_record_text(*c.record), c.text);
        }
    }
}

TEST(StageLock, OneHelperAtATimeAndNothingStagedBesideIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    EngineSource source;
    fs::create_directory(source.root);
    fs::permissions(source.root, fs::perms::owner_all, fs::perm_options::replace);
    // A session directory named as if left by an earlier helper.
    const fs::path left = source.root / "session-left-by-a-dead-helper";
    fs::create_directory(left);

    // Holding the lock here makes staging refuse as an interface in use and leave the other
    // directory alone. The lock descriptor is close-on-exec, and helper.lock is a root-owned 0600
    // file.
    auto held = take_stage_lock(source.root.string());
    ASSERT_TRUE(held);
    EXPECT_EQ(::fcntl(held->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "no engine inherits the lock";
    struct stat st {};
    ASSERT_EQ(::lstat((source.root / "helper.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0600);
    EXPECT_EQ(st.st_uid, 0U);

    // Another helper's session runs: refused as an interface in use, and its directory is not touched.
    const auto refused = stage_engine(test::k_config, source.settings());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TunnelError::of(TunnelFailureKind::engine, TunnelStage::interface_inspect));
    EXPECT_EQ(session_dirs(source.root), 1U);
    EXPECT_TRUE(fs::exists(left));

    // With the lock let go, staging sweeps the leftover session and then keeps the lock for as
    // long as its own directory exists.
    held->reset();
    auto staged = stage_engine(test::k_config, source.settings());
    ASSERT_TRUE(staged) << protocol::to_json(staged.error());
    EXPECT_FALSE(fs::exists(left)) << "the dead helper's directory is swept";
    EXPECT_EQ(session_dirs(source.root), 1U);
    EXPECT_FALSE(take_stage_lock(source.root.string())) << "the staged session holds the lock";

    const fs::path dir = staged->session_dir();
    { const StagedEngine released = std::move(*staged); }
    EXPECT_FALSE(fs::exists(dir));
    // The lock can be taken again only after the session's directory is gone.
    EXPECT_TRUE(take_stage_lock(source.root.string())) << "let go once the directory is gone";
}

TEST(StageLock, RefusesALockFileThatIsNotPrivate) {
    if (::geteuid() != 0) GTEST_SKIP() << "staging needs root";
    struct Case {
        std::string_view name;
        std::function<void(const fs::path&)> arrange;
    };
    // A lock file that is group- or world-readable, owned by someone else, hard-linked twice, a
    // symbolic link or a directory must all make staging fail with permission at engine_stage, and
    // create no session.
    const Case cases[] = {
        {"readable by others", [](const fs::path& lock) { testing::write_file(lock, "", 0644); }},
        {"another owner", [](const fs::path& lock) { testing::write_file(lock, "", 0600); ASSERT_EQ(::chown(lock.c_str(), 65534, 0), 0); }},
        {"a second link", [](const fs::path& lock) { testing::write_file(lock, "", 0600); fs::create_hard_link(lock, lock.string() + ".2"); }},
        {"a symbolic link", [](const fs::path& lock) { testing::write_file(lock.string() + ".target", "", 0600); fs::create_symlink(lock.string() + ".target", lock); }},
        {"a directory", [](const fs::path& lock) { fs::create_directory(lock); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineSource source;
        fs::create_directory(source.root);
        fs::permissions(source.root, fs::perms::owner_all, fs::perm_options::replace);
        c.arrange(source.root / "helper.lock");
        const auto staged = stage_engine(test::k_config, source.settings());
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), TunnelError::of(TunnelFailureKind::permission, TunnelStage::engine_stage));
        EXPECT_EQ(session_dirs(source.root), 0U);
    }
}

TEST(StaleSessions, ARecordedEngineIsStoppedOnlyWhileItsStartTimeMatches) {
    if (::geteuid() != 0) GTEST_SKIP() << "signals to other processes need root";
    struct Case {
        std::string_view name;
        std::uint64_t start_time_offset;
        bool stopped;
    };
    const Case cases[] = {
        {"the recorded engine, ignoring SIGTERM", 0, true},
        {"another process with its id", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir root;
        StubbornProcess process;
        ASSERT_GT(process.pid, 0);
        std::optional<std::uint64_t> start_time;
        ASSERT_TRUE(testing::wait_until([&] { return (start_time = process_start_time(process.pid)).has_value(); }));
        const fs::path dir = root.path() / "session-stale";
        fs::create_directory(dir);
        // With an offset of 1, the record names the right pid with a start time that does not
        // match, as if another process had reused the id.
        testing::write_file(dir / "engine-process",
                            engine_record_text(EngineRecord{process.pid, *start_time + c.start_time_offset}), 0600);
        testing::write_file(dir / "config.json", "{}", 0600);
        fs::create_directory(root.path() / "session-empty");
        testing::write_file(root.path() / "outside", "x", 0600);
        // A session-named link to a directory outside the root. The sweep removes the entry itself
        // but must not touch the file behind it.
        fs::create_directory_symlink(root.path() / "outside-dir", root.path() / "session-link");
        fs::create_directory(root.path() / "outside-dir");
        testing::write_file(root.path() / "outside-dir" / "kept", "x", 0600);

        // The sweep removes every session- entry. A recorded engine whose start time matches is
        // ended even though it ignores SIGTERM.
        sweep_stale_sessions(root.path().string(), SweepLimits{std::chrono::milliseconds(50), std::chrono::milliseconds(3000)});
        EXPECT_EQ(session_dirs(root.path()), 0U) << "every session entry is gone";
        EXPECT_TRUE(fs::exists(root.path() / "outside") && fs::exists(root.path() / "outside-dir" / "kept"))
            << "nothing else is touched, nothing behind a link";
        if (c.stopped) {
            EXPECT_TRUE(testing::wait_until([&] { return process.ended(); }));
        } else {
            EXPECT_FALSE(process.ended()) << "a process whose start time differs is never signalled";
        }
    }
}

}  // namespace
}  // namespace korvelant::helper
