// korvelant-desktop itself on a private display and session bus: its window, a second start, the
// tray through our StatusNotifierWatcher, and the runs without a session bus or without a display.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "display_support.hpp"
#include "fake_watcher.hpp"
#include "korvelant/testing/fixtures.hpp"

namespace korvelant::desktop::testing {
namespace {

namespace fs = std::filesystem;
using tools::FakeStatusNotifierWatcher;
using tools::MenuRow;
using tools::TrayItemRef;

// The service is never reached: connections to this port are refused at once.
const std::vector<std::string> k_environment{"KORVELANT_API_URL=https://127.0.0.1:9", "NO_COLOR=1"};

// A device activated by an earlier run: its credentials where the program falls back to when no
// Secret Service answers, so that its start-up changes the status.
void seed_credentials() {
    // XDG_CONFIG_HOME comes from the test environment. The credentials go under its "korvelant"
    // folder.
    const fs::path folder = fs::path{std::getenv("XDG_CONFIG_HOME")} / "korvelant";
    fs::create_directories(folder);
    // Replaces the folder's mode with owner-only access (0700). The file inside is written with
    // mode 0600.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    korvelant::testing::write_file(folder / "credentials.json",
                                   R"({"device_token":"token-of-a-test","lease_token":null})", 0600);
}

// Uses an error_code so that a folder already gone does not throw.
void remove_credentials() {
    std::error_code ec;
    fs::remove_all(fs::path{std::getenv("XDG_CONFIG_HOME")} / "korvelant", ec);
}

// The child and its main window id. A window id of 0 means no window was seen before the child
// exited or the wait ran out.
struct Started {
    std::unique_ptr<Child> child;
    Window window = 0;
};

// Starts the program and waits for its window to appear.
Started start_desktop(Display& display, std::vector<std::string> launcher = {}) {
    // The binary is appended after any launcher words, so a launcher such as `/usr/bin/env
    // NAME=value` runs it with a changed environment.
    launcher.push_back(desktop_binary());
    Started started{std::make_unique<Child>(std::move(launcher), k_environment), 0};
    const pid_t pid = started.child->pid();
    // Ends when the child's mapped main window is found or the child has exited. Checking for exit
    // keeps a crashing start from waiting for the full display limit.
    const bool shown = display.wait_until([&] {
        auto window = display.main_window(pid);
        if (window && display.mapped(*window)) started.window = *window;
        return started.window != 0 || !started.child->running();
    });
    EXPECT_TRUE(shown && started.window != 0) << "no window; output:\n" << started.child->output();
    return started;
}

TEST(DesktopWindow, AppearsOnceAfterItsPageLoadedHidesOnCloseAndReturnsWithASecondStart) {
    Display display;
    auto desktop = start_desktop(display);
    ASSERT_NE(desktop.window, 0U);
    const auto facts = display.facts(desktop.window);
    EXPECT_EQ(facts.title, "korvelant");
    EXPECT_EQ(std::pair(facts.width, facts.height), std::pair(420, 620));
    EXPECT_EQ(std::pair(facts.min_width, facts.min_height), std::pair(360, 460));
    // The window was mapped exactly once, so it is not shown early and then shown again after the
    // page loads.
    EXPECT_EQ(display.map_count(desktop.window), 1);

    // The second round closes a window that is already hidden and must still leave the process
    // running.
    for (int round = 0; round < 2; ++round) {
        display.close(desktop.window);
        ASSERT_TRUE(display.wait_until([&] { return !display.mapped(desktop.window); }));
        EXPECT_TRUE(desktop.child->running()) << "closing only hides the window";
    }

    // A second start, whatever its arguments, exits with status 0. Its effect is that the first
    // instance maps its hidden window again.
    Child second{{desktop_binary(), "--help", "extra argument"}, k_environment};
    EXPECT_EQ(second.wait_exit(k_display_limit), 0) << second.output();
    EXPECT_TRUE(display.wait_until([&] { return display.mapped(desktop.window); }))
        << "the first start shows its window";
    EXPECT_TRUE(desktop.child->running());
}

// Copies the items into the caller's vector so that the returned pointer, which points to its
// first element, stays valid as long as that vector does.
const TrayItemRef* find_tray(FakeStatusNotifierWatcher& watcher, std::vector<TrayItemRef>& items) {
    items = watcher.items();
    return items.empty() ? nullptr : &items.front();
}

// Gives an empty label when the menu cannot be read or has no rows, so a wait on the label keeps
// polling.
std::string status_row(FakeStatusNotifierWatcher& watcher, const TrayItemRef& item) {
    auto rows = watcher.menu(item);
    return rows && !rows->empty() ? rows->front().label : "";
}

// Gives -1 when the menu cannot be read or no row carries that label.
std::int32_t row_id(FakeStatusNotifierWatcher& watcher, const TrayItemRef& item, std::string_view label) {
    auto rows = watcher.menu(item);
    if (!rows) return -1;
    for (const auto& row : *rows) {
        if (row.label == label) return row.id;
    }
    return -1;
}

// Needs a fake watcher already on the session bus before the program starts, so the tray registers
// with it.
TEST(DesktopTray, ShowsTheStatusAndItsFourRowsAndBringsTheHiddenWindowBack) {
    auto watcher = FakeStatusNotifierWatcher::start();
    ASSERT_TRUE(watcher) << watcher.error();
    seed_credentials();
    Display display;
    auto desktop = start_desktop(display);
    // Removed once the window is up, so the folder does not outlast the test even when an
    // assertion below stops it.
    remove_credentials();
    ASSERT_NE(desktop.window, 0U);

    std::vector<TrayItemRef> items;
    ASSERT_TRUE((*watcher)->wait_until([&] { return find_tray(**watcher, items) != nullptr; }, k_display_limit));
    const TrayItemRef tray = items.front();
    auto props = (*watcher)->properties(tray);
    ASSERT_TRUE(props) << props.error();
    EXPECT_EQ(props->id, "korvelant-tray");
    EXPECT_EQ(props->title, "korvelant");
    EXPECT_FALSE(props->item_is_menu);
    EXPECT_EQ(props->pixmap_sizes, (std::vector<std::pair<int, int>>{{64, 64}}));
    auto rows = (*watcher)->menu(tray);
    ASSERT_TRUE(rows) << rows.error();
    // Six rows: the status row, a separator, two actions, a separator and the exit row.
    ASSERT_EQ(rows->size(), 6U);
    struct Expected {
        std::string_view type;
        std::string_view label;
        bool enabled;
    };
    constexpr Expected expected[] = {
        {"", "", false},  // the status row: its text is checked below
        {"separator", "", true}, {"", "Abrir painel", true}, {"", "Verificar conexão", true},
        {"separator", "", true}, {"", "Sair…", true},
    };
    for (std::size_t i = 0; i < rows->size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*rows)[i].type, expected[i].type);
        // The status row's label depends on the published state, so only its type and disabled
        // state are compared here.
        if (i > 0) {
            EXPECT_EQ((*rows)[i].label, expected[i].label);
        }
        EXPECT_EQ((*rows)[i].enabled, expected[i].enabled);
    }
    EXPECT_TRUE((*rows)[0].label.starts_with("korvelant — ")) << (*rows)[0].label;

    // The stored device makes start-up leave "Não ativado": the status row follows the publication.
    EXPECT_TRUE((*watcher)->wait_until(
        [&] {
            const auto label = status_row(**watcher, tray);
            return label.starts_with("korvelant — ") && label != "korvelant — Não ativado";
        },
        k_display_limit))
        << status_row(**watcher, tray);

    // A host's left click (Activate), then the two rows that show the window.
    for (const std::string_view item : {"left click", "Abrir painel", "Sair…"}) {
        SCOPED_TRACE(item);
        display.close(desktop.window);
        ASSERT_TRUE(display.wait_until([&] { return !display.mapped(desktop.window); }));
        if (item == "left click") {
            ASSERT_TRUE((*watcher)->activate(tray));
        } else {
            // A missing row would give id -1, and the click would then be expected to fail the
            // assertion.
            ASSERT_TRUE((*watcher)->click(tray, row_id(**watcher, tray, item)));
        }
        EXPECT_TRUE(display.wait_until([&] { return display.mapped(desktop.window); }));
    }
    EXPECT_TRUE(desktop.child->running()) << "\"Sair…\" only opens the panel's exit view";
}

TEST(DesktopTray, WithoutASessionBusTheProgramLogsOnceAndKeepsItsWindow) {
    Display display;
    // A bus address where no bus listens: the program's connection to it fails as with none at all.
    auto desktop = start_desktop(display, {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
    ASSERT_NE(desktop.window, 0U) << desktop.child->output();
    const std::string output = desktop.child->output();
    const std::string line =
        "WARN korvelant_desktop_lib: system tray unavailable; running with window only error=no session bus: ";
    // The warning must appear, and a search past its first position must find no second copy.
    const auto first = output.find(line);
    EXPECT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.find(line, first + 1), std::string::npos) << "once";
}

TEST(DesktopStart, WithoutADisplayEndsWithStatus101) {
    // "NAME=" entries remove the variable from the inherited environment, so the program starts
    // with neither display variable.
    Child desktop{{desktop_binary()}, {"DISPLAY=", "WAYLAND_DISPLAY="}};
    EXPECT_EQ(desktop.wait_exit(k_display_limit), 101);
    EXPECT_NE(desktop.output().find("failed to run korvelant"), std::string::npos) << desktop.output();
}

}  // namespace
}  // namespace korvelant::desktop::testing
