// The start-at-login entry: written whole, read back by GLib's own desktop-file reader, removed.

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "korvelant/desktop/app/autostart.hpp"
#include "korvelant/testing/fixtures.hpp"

namespace korvelant::desktop {
namespace {

using korvelant::testing::TempDir;

TEST(DesktopEntryExec, QuotesAndEscapesAsDesktopEntriesRequire) {
    struct Case {
        std::string_view path;
        std::string_view exec;
    };
    constexpr Case cases[] = {
        {"/usr/libexec/korvelant/korvelant-desktop", "/usr/libexec/korvelant/korvelant-desktop"},
        {"/opt/my apps/korvelant", R"("/opt/my apps/korvelant")"},
        {"/opt/100%/korvelant", "/opt/100%%/korvelant"},
        {"/opt/a \"b\"/k", R"("/opt/a \\"b\\"/k")"},
        {"/opt/$HOME/k", R"("/opt/\\$HOME/k")"},
        {"/opt/back\\slash/k", R"("/opt/back\\\\slash/k")"},
        {"/opt/tick`/k", R"("/opt/tick\\`/k")"},
        {"/opt/line\nbreak/k", R"("/opt/line\nbreak/k")"},
        {"/opt/semi;colon/k", R"("/opt/semi;colon/k")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(desktop_entry_exec(c.path), c.exec);
    }
}

// The program of the entry's command line as GLib's desktop-file reader and shell-quote parser give
// it, with the field-code escape "%%" undone as a launcher does.
std::string exec_program(const std::filesystem::path& entry) {
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    std::string program = "unreadable";
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &error)) {
        char* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, &error);
        gint argc = 0;
        gchar** argv = nullptr;
        if (exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, &error)) {
            program = argc == 1 ? argv[0] : "arguments";
            for (auto at = program.find("%%"); at != std::string::npos; at = program.find("%%", at + 1))
                program.erase(at, 1);
            g_strfreev(argv);
        }
        g_free(exec);
    }
    if (error != nullptr) g_error_free(error);
    g_key_file_free(file);
    return program;
}

// What GLib's launcher runs for the entry: the program there records its argv[0].
std::string launched_program(const std::filesystem::path& entry, const std::filesystem::path& record) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) return "unreadable";
    GPid pid = 0;
    GError* error = nullptr;
    const bool launched = g_desktop_app_info_launch_uris_as_manager(
        info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
        [](GDesktopAppInfo*, GPid child, gpointer out) { *static_cast<GPid*>(out) = child; }, &pid, &error);
    g_object_unref(info);
    if (!launched) {
        std::string text = error->message;
        g_error_free(error);
        return "not launched: " + text;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return korvelant::testing::read_file(record);
}

std::expected<std::string, std::string> fixed(std::filesystem::path path) { return path.string(); }

TEST(DesktopEntryAutostart, WritesAnEntryWhoseCommandLineNamesTheProgramWhateverItsPathHolds) {
    TempDir dir;
    for (const std::string_view folder : {"my apps", "100% sure", "a \"b\" $HOME `x` \\ c;d", "plain"}) {
        SCOPED_TRACE(folder);
        const auto program = dir / folder / "korvelant-desktop";
        DesktopEntryAutostart autostart{dir / "config", [&] { return fixed(program); }};
        ASSERT_TRUE(autostart.set(true));
        EXPECT_EQ(exec_program(autostart.entry_path()), program.string());
    }
}

TEST(DesktopEntryAutostart, IsLaunchedByGlibFromAPathWithBlanksAndQuotes) {
    TempDir dir;
    // GLib 2.74's launcher refuses an entry whose program path holds '%': it looks for the path
    // before undoing "%%". The command line itself is right, as the test above shows.
    const auto folder = dir / "my apps \"real\" $dir";
    std::filesystem::create_directories(folder);
    const auto program = folder / "korvelant-desktop";
    const auto record = dir / "launched";
    korvelant::testing::write_file(program, "#!/bin/sh\nprintf '%s' \"$0\" > '" + record.string() + "'\n", 0755);

    DesktopEntryAutostart autostart{dir / "config", [&] { return fixed(program); }};
    ASSERT_TRUE(autostart.set(true));
    EXPECT_EQ(autostart.entry_path(), dir / "config" / "autostart" / "korvelant.desktop");
    struct stat info {};
    ASSERT_EQ(::stat(autostart.entry_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644U);
    EXPECT_EQ(launched_program(autostart.entry_path(), record), program.string());
    // Written again, the entry is replaced whole and nothing else is left in the folder.
    ASSERT_TRUE(autostart.set(true));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{dir / "config" / "autostart"}, {}), 1);

    ASSERT_TRUE(autostart.set(false));
    EXPECT_FALSE(std::filesystem::exists(autostart.entry_path()));
    EXPECT_TRUE(autostart.set(false)) << "an entry that is gone counts as removed";
}

TEST(DesktopEntryAutostart, ReportsWhatKeepsItFromWriting) {
    TempDir dir;
    korvelant::testing::write_file(dir / "config", "", 0600);  // a file where the folder must be
    DesktopEntryAutostart blocked{dir / "config", [] { return std::expected<std::string, std::string>{"/bin/true"}; }};
    const auto written = blocked.set(true);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("could not create"), std::string::npos);

    DesktopEntryAutostart nameless{dir / "other", [] {
                                       return std::expected<std::string, std::string>{std::unexpect, "no path"};
                                   }};
    EXPECT_EQ(nameless.set(true), std::unexpected(std::string{"no path"}));
    EXPECT_FALSE(std::filesystem::exists(dir / "other" / "autostart" / "korvelant.desktop"));
}

TEST(CurrentExecutable, IsThisTestProgram) {
    const auto path = current_executable();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->ends_with("/korvelant_desktop_app_tests"));
}

// An update replaces the running program's file (a new file renamed over it): the kernel then names
// the old one "<path> (deleted)", but the program to start at the next login is the one at <path>.
TEST(CurrentExecutable, IsThePathAfterAnUpdateReplacedTheRunningFile) {
    TempDir dir;
    const auto program = dir / "korvelant-desktop";
    std::filesystem::copy_file("/bin/sleep", program);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Ended and reaped on every path out of the test, a failed ASSERT included.
    struct Reaped {
        pid_t pid;
        ~Reaped() {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    } const reaped{child};
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 0) << "the pipe closes once the child runs the program";
    ::close(ready[0]);
    std::filesystem::copy_file("/bin/sleep", dir / "korvelant-desktop.new");
    std::filesystem::rename(dir / "korvelant-desktop.new", program);

    const auto path = program_path("/proc/" + std::to_string(child) + "/exe");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, program.string());
}

}  // namespace
}  // namespace korvelant::desktop
