/*
 * Tests the search for the main Discord process under a /proc-like root. Crafted directories in a
 * temporary root come first, then live fake clients shown through a filtered view of the real
 * /proc. A process matches only if its exe names "Discord", its stat parses to a live state, its
 * directory has the given owner and its command line has no --type argument. A match yields its
 * PAC URL, start time and pid. read_discord_process checks one pid, while scan_discord_processes
 * walks the root and returns the first match in numeric pid order.
 */
#include <gtest/gtest.h>

#include "korvelant/runtime/platform/linux_platform.hpp"
#include "korvelant/runtime/platform/process_scan.hpp"
#include "test_support.hpp"

namespace korvelant::runtime {
namespace {

using namespace korvelant::testing;
namespace fs = std::filesystem;

// Pid and name are fixed at 1 and "Discord". After the state come 49 zeros, except piece 19, which
// holds the start time.
std::string stat_of(std::string_view state, std::uint64_t start) {
    std::string line = "1 (Discord) " + std::string(state);
    for (int i = 1; i < 50; ++i) line += " " + (i == 19 ? std::to_string(start) : std::string("0"));
    return line + "\n";
}

// One crafted process directory under a test /proc root.
struct Entry {
    std::string name;
    // The defaults describe a matching main process, so each case changes only the field it tests;
    // a nullopt exe means no link is made.
    std::optional<std::string> exe = "/opt/discord/Discord";
    std::string stat = stat_of("S", 100);
    std::string cmdline = std::string("/opt/discord/Discord\0", 21);
    std::optional<std::uint32_t> owner;  // another user than the test's
};

// Writes the three files the scan reads. Only the directory is given to another owner, and a
// failed chown throws, so an owner case never runs with the wrong owner.
void add_entry(const fs::path& root, const Entry& e) {
    const auto dir = root / e.name;
    fs::create_directories(dir);
    if (e.exe) fs::create_symlink(*e.exe, dir / "exe");
    write_file(dir / "stat", e.stat, 0644);
    write_file(dir / "cmdline", e.cmdline, 0644);
    if (e.owner && ::chown(dir.c_str(), *e.owner, *e.owner) != 0) throw std::runtime_error("chown failed");
}

// The test's own effective uid owns everything add_entry writes unless owner is set, and the scan
// is told to accept that uid.
const std::uint32_t k_uid = static_cast<std::uint32_t>(::geteuid());
// Giving a file to another user needs root.
bool can_chown() { return ::geteuid() == 0; }

TEST(Scan, ReadsOneCraftedProcess) {
    struct Case {
        std::string name;
        Entry entry;
        std::optional<DiscordProcess> expected;
    };
    // Each match has start time 100 from the default stat line and pid 77 from the directory name.
    const auto found = [](std::optional<std::string> pac = std::nullopt) {
        return DiscordProcess{std::move(pac), 100, 77};
    };
    // In "stat not UTF-8", substr(12) drops the 12 characters "1 (Discord) " from stat_of, so the
    // line keeps valid fields after a bad name.
    const Case cases[] = {
        {"native", {.name = "77"}, found()},
        {"snap path", {.name = "77", .exe = "/snap/discord/190/usr/share/discord/Discord"}, found()},
        {"updated while running", {.name = "77", .exe = "/opt/discord/Discord (deleted)"}, found()},
        {"trailing slash", {.name = "77", .exe = "/opt/discord/Discord/"}, found()},
        {"lower case name", {.name = "77", .exe = "/usr/bin/discord"}, std::nullopt},
        {"launcher script", {.name = "77", .exe = "/usr/bin/bash"}, std::nullopt},
        {"dot-dot last", {.name = "77", .exe = "/opt/Discord/.."}, std::nullopt},
        {"no exe link", {.name = "77", .exe = std::nullopt}, std::nullopt},
        {"zombie", {.name = "77", .stat = stat_of("Z", 100)}, std::nullopt},
        {"dead", {.name = "77", .stat = stat_of("X", 100)}, std::nullopt},
        {"short stat", {.name = "77", .stat = "77 (Discord) S 1 2 3"}, std::nullopt},
        {"stat not UTF-8", {.name = "77", .stat = "77 (Disc\xff) " + stat_of("S", 100).substr(12)}, std::nullopt},
        {"other user", {.name = "77", .owner = 4242}, std::nullopt},
        {"renderer", {.name = "77", .cmdline = std::string("Discord\0--type=renderer\0", 24)}, std::nullopt},
        {"pac url", {.name = "77", .cmdline = std::string("Discord\0--proxy-pac-url=http://p\0", 34)},
         found("http://p")},
        {"rewritten command line",
         {.name = "77", .cmdline = "Discord --proxy-pac-url 'a b' --x"}, found("a b")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a directory to uid 4242 needs root, so those cases are skipped otherwise.
        if (c.entry.owner && !can_chown()) continue;
        TempDir root;
        add_entry(root.path(), c.entry);
        EXPECT_EQ(read_discord_process(77, root.path().string(), k_uid), c.expected);
        // Both entry points must agree: the direct read of pid 77 and a full scan of a root that
        // holds only that entry.
        EXPECT_EQ(scan_discord_processes(root.path().string(), k_uid).value(), c.expected);
    }
}

// Entries 100 and 20 both match, and 20 wins because names are ordered as numbers; as text, "100"
// would come first. Entry 9 runs bash and 15 is a child by --type. The names "self" and "+5" are
// not plain pids and are skipped, or 5 would win.
TEST(Scan, VisitsPidsInNumericOrderAndSkipsOtherNames) {
    TempDir root;
    add_entry(root.path(), {.name = "9", .exe = "/usr/bin/bash"});
    add_entry(root.path(), {.name = "100", .stat = stat_of("S", 1)});
    add_entry(root.path(), {.name = "20", .stat = stat_of("S", 2)});
    add_entry(root.path(), {.name = "15", .cmdline = std::string("Discord\0--type=gpu-process\0", 27)});
    add_entry(root.path(), {.name = "4294967296", .stat = stat_of("S", 3)});
    add_entry(root.path(), {.name = "self"});
    add_entry(root.path(), {.name = "+5"});
    const auto result = scan_discord_processes(root.path().string(), k_uid);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (DiscordProcess{std::nullopt, 2, 20}));
}

// A root holding only entries the scan must pass over gives a successful empty result. A missing
// root is an error that carries the system's error text.
TEST(Scan, NothingFoundAndAMissingRoot) {
    TempDir root;
    add_entry(root.path(), {.name = "4294967296"});
    if (can_chown()) add_entry(root.path(), {.name = "12", .owner = 4242});
    EXPECT_EQ(scan_discord_processes(root.path().string(), k_uid).value(), std::nullopt);

    // proc_root points at a directory that is never created.
    LinuxPlatform platform({.proc_root = (root / "missing").string(), .launchers = {}}, std::nullopt);
    const auto missing = platform.discord_processes();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "could not inspect Discord process: No such file or directory (os error 2)");
}

// A /proc root that shows only the given live processes, each through a link to its real entry.
class ProcView {
public:
    // Links one real /proc/<pid> into the private root, so a scan there sees exactly the pids
    // shown.
    void show(pid_t pid) {
        fs::create_directory_symlink("/proc/" + std::to_string(pid), dir_ / std::to_string(pid));
    }
    std::string root() const { return dir_.path().string(); }

private:
    TempDir dir_;
};

// The fake main process spawns a renderer and records its pid. Waiting for the renderer's own
// record makes sure it has started before the view is built.
TEST(Scan, FindsTheRealMainProcessNotItsRenderer) {
    FakeDiscordInstall install("Discord", "spawn-renderer\n");
    FakeDiscordChild main(install, {"--proxy-pac-url", "http://127.0.0.1:1/p.pac", "--enable-x"});
    ASSERT_TRUE(main.ready());
    const pid_t renderer = std::stoi(main.record()->at("renderer"));
    ASSERT_TRUE(wait_for_record(install.record(), renderer));

    ProcView view;
    view.show(main.pid());
    view.show(renderer);
    // The test process is shown too and must be passed over, leaving only the main process as the
    // match.
    view.show(::getpid());
    LinuxPlatform platform({.proc_root = view.root(), .launchers = {}}, std::nullopt);
    const auto found = platform.discord_processes();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (DiscordProcess{"http://127.0.0.1:1/p.pac", start_time_of(main.pid()),
                                      static_cast<std::uint32_t>(main.pid())}));

    ProcView renderer_only;
    renderer_only.show(renderer);
    LinuxPlatform renderer_platform({.proc_root = renderer_only.root(), .launchers = {}}, std::nullopt);
    // With only the renderer visible nothing matches, because a renderer is never taken as the
    // main process.
    EXPECT_EQ(renderer_platform.discord_processes().value(), std::nullopt);

    // Processes of another user are not ours to stop.
    LinuxPlatform other_user({.proc_root = view.root(), .launchers = {}}, 4242U);
    EXPECT_EQ(other_user.discord_processes().value(), std::nullopt);
}

// The same fake binary runs here under the lower-case name "discord", and only the exact name
// "Discord" is accepted.
TEST(Scan, AProgramNotNamedDiscordIsIgnored) {
    FakeDiscordInstall install("discord");
    FakeDiscordChild child(install, {});
    ASSERT_TRUE(child.ready());
    ProcView view;
    view.show(child.pid());
    EXPECT_EQ(scan_discord_processes(view.root(), static_cast<std::uint32_t>(::geteuid())).value(), std::nullopt);
}

}  // namespace
}  // namespace korvelant::runtime
