// korvelant-fake-watcher: a StatusNotifierWatcher on the session bus for trying the tray by hand.
// Prints one JSON line per tray item that registers, with its id, title and menu, and serves until
// it is interrupted.

#include <csignal>
#include <iostream>

#include "fake_watcher.hpp"
#include "korvelant/core/json.hpp"

namespace {

volatile std::sig_atomic_t stop = 0;

std::string describe(korvelant::tools::FakeStatusNotifierWatcher& watcher, const korvelant::tools::TrayItemRef& item) {
    korvelant::core::json::Writer w;
    w.begin_object().key("registered").begin_object();
    w.key("bus").string(item.bus_name).key("path").string(item.path);
    for (const char* name : {"Id", "Title"}) {
        const auto value = watcher.text_property(item, name);
        w.key(name).string(value ? *value : "error: " + value.error());
    }
    w.key("menu").begin_array();
    if (auto rows = watcher.menu(item)) {
        for (const auto& row : *rows) {
            w.begin_object().key("id").number(static_cast<std::int64_t>(row.id)).key("type").string(row.type);
            w.key("label").string(row.label).key("enabled").boolean(row.enabled).end_object();
        }
    }
    w.end_array().end_object().end_object();
    return w.take_string();
}

}  // namespace

int main() {
    auto watcher = korvelant::tools::FakeStatusNotifierWatcher::start();
    if (!watcher) {
        std::cerr << "korvelant-fake-watcher: " << watcher.error() << '\n';
        return 1;
    }
    std::signal(SIGINT, [](int) { stop = 1; });
    std::signal(SIGTERM, [](int) { stop = 1; });
    std::size_t shown = 0;
    while (stop == 0) {
        (*watcher)->wait_until([&] { return stop != 0 || (*watcher)->items().size() > shown; },
                               std::chrono::milliseconds{200});
        const auto items = (*watcher)->items();
        for (; shown < items.size(); ++shown) std::cout << describe(**watcher, items[shown]) << '\n' << std::flush;
    }
    return 0;
}
