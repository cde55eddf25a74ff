/*
 * Covers how LinuxPlatform picks a Discord launcher, and how that choice and pidfd support turn
 * into a compatibility report, along with the fixed texts of process errors. find_discord_launcher
 * walks the candidates in order and keeps the first usable one. compatibility_for depends only on
 * the chosen launcher and a pidfd flag, so its cases need no files. The death test makes
 * pidfd_open fail inside a child process and watches both the report and a stop attempt.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include "korvelant/runtime/platform/linux_platform.hpp"
#include "korvelant/testing/seccomp.hpp"
#include "test_support.hpp"

namespace korvelant::runtime {
namespace {

using korvelant::testing::TempDir;
using korvelant::testing::write_file;
namespace fs = std::filesystem;

TEST(Launcher, AcceptsTheFirstRegularFileWithAnyExecuteBit) {
    TempDir dir;
    write_file(dir / "exec", "x", 0755);
    // Mode 0641 sets only the others' execute bit, and that alone is enough.
    write_file(dir / "others-only", "x", 0641);
    write_file(dir / "plain", "x", 0644);
    fs::create_directory(dir / "directory");
    fs::create_symlink(dir / "exec", dir / "link");
    fs::create_symlink(dir / "missing", dir / "dangling");
    fs::create_symlink(dir / "plain", dir / "link-to-plain");
    const auto at = [&](const char* name, DiscordInstallType type) {
        return DiscordLauncher{(dir / name).string(), type};
    };
    struct Case {
        std::string name;
        std::vector<DiscordLauncher> candidates;
        std::optional<DiscordLauncher> expected;
    };
    const auto snap = DiscordInstallType::snap;
    const auto native = DiscordInstallType::native;
    // Candidates are tried in list order. A link to an executable is kept under its own path and
    // type. A link to a non-executable, a dangling link and a directory are passed over.
    const Case cases[] = {
        {"first of two wins", {at("exec", snap), at("link", native)}, at("exec", snap)},
        {"link to an executable", {at("link", native)}, at("link", native)},
        {"others-execute only", {at("others-only", native)}, at("others-only", native)},
        {"skips mode 0644, directory, dangling link",
         {at("plain", snap), at("directory", native), at("dangling", native), at("link-to-plain", native),
          at("exec", native)},
         at("exec", native)},
        {"missing path and unsearchable parent",
         {at("missing", snap), DiscordLauncher{(dir / "plain" / "x").string(), native}}, std::nullopt},
        {"no candidates", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_discord_launcher(c.candidates), c.expected);
    }
}

TEST(Launcher, ProductionCandidatesInOrder) {
    // The snap path comes first, so on a host with both installs the snap launcher is chosen.
    const std::vector<DiscordLauncher> expected = {
        {"/snap/bin/discord", DiscordInstallType::snap},
        {"/usr/bin/discord", DiscordInstallType::native},
        {"/usr/share/discord/Discord", DiscordInstallType::native},
        {"/opt/discord/Discord", DiscordInstallType::native},
    };
    EXPECT_EQ(default_discord_launchers(), expected);
}

TEST(Launcher, CheckLauncherFailsWithTheFixedText) {
    LinuxPlatform platform({.proc_root = "/proc", .launchers = {{"/nonexistent/Discord", DiscordInstallType::native}}},
                           std::nullopt);
    // The text is fixed and does not include the path that was tried.
    const auto result = platform.check_launcher();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "Discord launcher unavailable: Discord launcher is unavailable.");
}

TEST(Compatibility, SummaryAndIssuesFollowTheProbes) {
    const DiscordLauncher snap{"/snap/bin/discord", DiscordInstallType::snap};
    const DiscordLauncher native{"/opt/discord/Discord", DiscordInstallType::native};
    // These are user-facing Portuguese texts and must match byte for byte, accents included.
    const std::string no_launcher = "Discord não encontrado em /snap/bin/discord ou nos caminhos nativos suportados.";
    const std::string no_pidfd = "Kernel Linux sem suporte a pidfd_open para encerramento seguro de processos.";
    struct Case {
        std::string name;
        std::optional<DiscordLauncher> launcher;
        bool pidfd;
        bool supported;
        DiscordInstallType type;
        std::string summary;
        std::vector<std::string> issues;
    };
    // Supported needs both a launcher and pidfd. A missing launcher decides the summary even when
    // pidfd is also missing, and the issues list the launcher before pidfd. The install type is
    // unknown when nothing was found.
    const Case cases[] = {
        {"nothing", std::nullopt, false, false, DiscordInstallType::unknown,
         "Instale o Discord oficial (Snap ou pacote nativo) para continuar.", {no_launcher, no_pidfd}},
        {"no launcher", std::nullopt, true, false, DiscordInstallType::unknown,
         "Instale o Discord oficial (Snap ou pacote nativo) para continuar.", {no_launcher}},
        {"no pidfd", native, false, false, DiscordInstallType::native,
         "Ambiente Linux incompatível com encerramento seguro de processos.", {no_pidfd}},
        {"snap", snap, true, true, DiscordInstallType::snap,
         "Linux compatível com instalação Snap do Discord detectada.", {}},
        {"native", native, true, true, DiscordInstallType::native,
         "Linux compatível com instalação nativa do Discord detectada.", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto report = LinuxPlatform::compatibility_for(c.launcher, c.pidfd);
        EXPECT_TRUE(report.checked);
        EXPECT_EQ(report.supported, c.supported);
        EXPECT_EQ(report.platform, PlatformKind::linux);
        EXPECT_EQ(report.arch, "x86_64");
        EXPECT_EQ(report.discord_detected, c.launcher.has_value());
        EXPECT_EQ(report.install_type, c.type);
        EXPECT_EQ(report.summary, c.summary);
        EXPECT_EQ(report.issues, c.issues);
    }
}

TEST(Compatibility, ReportJsonKeepsTheWireOrder) {
    const auto report = LinuxPlatform::compatibility_for(std::nullopt, true);
    // Field order is fixed: checked, supported, platform, arch, discord_detected, install_type,
    // summary, issues.
    EXPECT_EQ(to_json(report),
              R"({"checked":true,"supported":false,"platform":"linux","arch":"x86_64","discord_detected":false,)"
              R"("install_type":"unknown","summary":"Instale o Discord oficial (Snap ou pacote nativo) para continuar.",)"
              R"("issues":["Discord não encontrado em /snap/bin/discord ou nos caminhos nativos suportados."]})");
}

TEST(Compatibility, ThisKernelOffersPidfd) {
    TempDir dir;
    write_file(dir / "Discord", "x", 0755);
    LinuxPlatform platform({.proc_root = "/proc", .launchers = {{(dir / "Discord").string(), DiscordInstallType::native}}},
                           std::nullopt);
    // Uses the real pidfd probe, so a kernel whose pidfd_open gives ENOSYS fails this case.
    const auto report = platform.compatibility();
    EXPECT_TRUE(report.supported);
    EXPECT_TRUE(report.issues.empty());
}

// Runs in the forked child of a death test: exit 0 when what `error` should give was seen.
[[noreturn]] void probe_with_pidfd_error(int error) {
    // Makes pidfd_open fail with error in this child. If that cannot be arranged, exit code 90
    // keeps the cause apart from a right (0) or wrong (1) result.
    if (!korvelant::testing::fail_syscall_with(SYS_pidfd_open, error)) std::_Exit(90);
    // An executable that always exists, so that nothing needs removing after _Exit.
    LinuxPlatform platform({.proc_root = "/proc", .launchers = {{KORVELANT_FAKE_DISCORD, DiscordInstallType::native}}},
                           std::nullopt);
    const auto report = platform.compatibility();
    // The child's own pid surely names a live process, and with a zero wait the error seen must
    // come from pidfd, not from a timeout.
    const auto stop = platform.stop_discord_for_recovery(DiscordProcess{std::nullopt, 1, static_cast<std::uint32_t>(::getpid())},
                                                         std::chrono::milliseconds(0), CancelToken{});
    // ENOSYS alone means pidfd is missing: the report turns unsupported and stopping fails as
    // signalling unavailable. Any other errno, such as EPERM or EMFILE, leaves the report
    // supported and surfaces as a stop failure carrying the system text.
    if (error == ENOSYS) {
        const bool ok = !report.supported && report.issues.size() == 1 &&
                        report.summary == "Ambiente Linux incompatível com encerramento seguro de processos." && !stop &&
                        stop.error().render() == "safe process signalling is unavailable: pidfd_open syscall unsupported by kernel";
        std::_Exit(ok ? 0 : 1);
    }
    const bool ok = report.supported && report.issues.empty() && !stop &&
                    stop.error().render() == "could not safely stop Discord: " + system_error_text(error);
    std::_Exit(ok ? 0 : 1);
}

TEST(CompatibilityDeathTest, OnlyEnosysMeansPidfdIsMissing) {
    // The threadsafe style runs the child as a fresh run of the test binary, so the syscall
    // failure stays confined to that child and the parent's later calls are unaffected.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(probe_with_pidfd_error(ENOSYS), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(probe_with_pidfd_error(EPERM), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(probe_with_pidfd_error(EMFILE), ::testing::ExitedWithCode(0), "");
}

TEST(Errors, RenderedTexts) {
    struct Case {
        DiscordProcessError error;
        std::string text;
    };
    const Case cases[] = {
        {DiscordProcessError::inspect("x"), "could not inspect Discord process: x"},
        {DiscordProcessError::launcher_unavailable(), "Discord launcher unavailable: Discord launcher is unavailable."},
        {DiscordProcessError::identity_changed(), "Discord process identity changed before signalling"},
        {DiscordProcessError::signalling_unavailable("y"), "safe process signalling is unavailable: y"},
        {DiscordProcessError::stop_timeout(), "Discord did not exit within the stop timeout"},
        {DiscordProcessError::stop_failed("z"), "could not safely stop Discord: z"},
        {DiscordProcessError::start_failed("w"), "could not start Discord: w"},
    };
    // Each text is a fixed prefix followed by the given detail, if any.
    for (const auto& c : cases) EXPECT_EQ(c.error.render(), c.text);
    // System error text is the C library's message plus the errno in parentheses, the same form
    // the start failures in launch_test expect.
    EXPECT_EQ(system_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvelant::runtime
