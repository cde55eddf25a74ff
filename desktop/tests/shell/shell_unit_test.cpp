// The window shell's parts that need no display: how it ends on a broken invariant, where library
// log records go, and the tray's icon file.

#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "detail/tray.hpp"
#include "korvelant/desktop/config/shell_config.hpp"
#include "korvelant/desktop/shell/run.hpp"
#include "korvelant/desktop/startup/logging.hpp"
#include "korvelant/testing/fixtures.hpp"

namespace korvelant::desktop {
namespace {

using korvelant::testing::TempDir;

TEST(ShellEndDeathTest, LibraryRecordsGoToOurLogAndAFatalOneEndsWithStatus101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The program's log goes to standard output; the death test reads standard error.
            ::dup2(2, 1);
            init_logging(LogSettings{.filter = *parse_log_filter("info"), .colours = false});
            install_library_log_bridge();
            g_log("korvelant-test", G_LOG_LEVEL_WARNING, "%s", "a warning");
            g_log("korvelant-test", G_LOG_LEVEL_DEBUG, "%s", "hidden at info");
            g_log("korvelant-test", G_LOG_LEVEL_ERROR, "%s", "broken");
        },
        ::testing::ExitedWithCode(101), " WARN korvelant-test: a warning\n[^\n]* ERROR korvelant-test: broken\n$");
}

TEST(ShellEndDeathTest, AnUncaughtExceptionEndsWithItsTextAndStatus101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            install_terminate_handler();
            std::thread{[] { throw std::runtime_error("nobody caught me"); }}.join();
        },
        ::testing::ExitedWithCode(101), "uncaught exception: nobody caught me");
}

// Runs `step` with XDG_RUNTIME_DIR set as given (unset for none) and puts it back.
template <class F>
auto with_runtime_dir(const char* value, F step) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> saved = old != nullptr ? std::optional<std::string>{old} : std::nullopt;
    if (value != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", value, 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    auto result = step();
    if (saved) {
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    return result;
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(TrayIconFile, IsPrivateToThisStartAndRemovedAfterwards) {
    TempDir runtime;
    auto file = with_runtime_dir(runtime.path().c_str(), [] { return detail::TrayIconFile::write(tray_icon_png()); });
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->path().parent_path(), runtime / "korvelant");
    EXPECT_EQ(mode_of(runtime / "korvelant"), 0700U);
    EXPECT_EQ(mode_of(file->path()), 0600U);
    EXPECT_TRUE(file->path().filename().string().ends_with(".png"));
    EXPECT_EQ(korvelant::testing::read_file(file->path()).size(), tray_icon_png().size());
    // A second start gets a file of its own.
    auto second = with_runtime_dir(runtime.path().c_str(), [] { return detail::TrayIconFile::write(tray_icon_png()); });
    ASSERT_TRUE(second);
    EXPECT_NE(second->path(), file->path());
    const auto path = file->path();
    file->remove();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(second->path()));
}

TEST(TrayIconFile, RefusesARuntimeFolderOthersCanEnter) {
    TempDir runtime;
    std::filesystem::create_directory(runtime / "korvelant");
    ::chmod((runtime / "korvelant").c_str(), 0755);
    auto file = with_runtime_dir(runtime.path().c_str(), [] { return detail::TrayIconFile::write(tray_icon_png()); });
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().find("is not a private folder"), std::string::npos);
    std::filesystem::remove(runtime / "korvelant");
    std::filesystem::create_directory_symlink("/tmp", runtime / "korvelant");
    EXPECT_FALSE(with_runtime_dir(runtime.path().c_str(), [] { return detail::TrayIconFile::write(tray_icon_png()); }))
        << "a link is not followed";
}

TEST(TrayIconFile, WithoutARuntimeFolderMakesAPrivateOneAndRemovesItToo) {
    auto file = with_runtime_dir(nullptr, [] { return detail::TrayIconFile::write(tray_icon_png()); });
    ASSERT_TRUE(file) << file.error();
    const auto folder = file->path().parent_path();
    EXPECT_TRUE(folder.filename().string().starts_with("korvelant-tray-"));
    EXPECT_EQ(mode_of(folder), 0700U);
    file->remove();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace korvelant::desktop
