#pragma once

// A StatusNotifierWatcher of our own for the tests: it takes the watcher's name on the session bus,
// accepts the tray items that register, answers as if a host showed them, and lets a test read an
// item's properties and menu and click its rows, as a panel of the desktop would. Never installed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvelant::tools {

// An item as it registered: its bus name and object path.
struct TrayItemRef {
    std::string bus_name;
    std::string path;
};

// One row of the first level of an item's menu.
struct MenuRow {
    std::int32_t id = 0;
    std::string type;  // "separator", or empty for a plain row
    std::string label;
    bool enabled = true;
    bool visible = true;
};

// What a host reads of an item to show it.
struct ItemProperties {
    bool item_is_menu = true;
    std::string status;
    std::string id;
    std::string title;
    std::string menu;  // the menu's object path
    std::vector<std::pair<int, int>> pixmap_sizes;  // width, height of each IconPixmap entry
};

class FakeStatusNotifierWatcher {
public:
    // Connects to the session bus on a connection of its own, as a desktop's panel is a process of its
    // own, and serves the watcher on a thread of its own; fails when the name cannot be had. Ending
    // the watcher closes that connection, so the name goes away with it.
    static std::expected<std::unique_ptr<FakeStatusNotifierWatcher>, std::string> start();
    ~FakeStatusNotifierWatcher();
    FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
    FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

    // Asks `done` now and again after every registration and every signal a registered item sends;
    // false when it still does not hold after `limit`.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

    std::vector<TrayItemRef> items();
    // A text property of the item (Id, Title, Status, IconName, …).
    std::expected<std::string, std::string> text_property(const TrayItemRef& item, const std::string& name);
    std::expected<std::vector<MenuRow>, std::string> menu(const TrayItemRef& item);
    // Sends the "clicked" event to the menu row.
    std::expected<void, std::string> click(const TrayItemRef& item, std::int32_t row_id);
    // All of the item's properties at once (GetAll), as hosts fetch them.
    std::expected<ItemProperties, std::string> properties(const TrayItemRef& item);
    // What a host calls on a left click (Activate) and on a middle click (SecondaryActivate). The
    // answer comes once the item has handled the call.
    std::expected<void, std::string> activate(const TrayItemRef& item);
    std::expected<void, std::string> secondary_activate(const TrayItemRef& item);

    struct State;

private:
    explicit FakeStatusNotifierWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace korvelant::tools
