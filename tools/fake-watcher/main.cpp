// korvelant-fake-watcher: a StatusNotifierWatcher on the session bus, for trying the tray by hand and
// for scripts that drive it. Prints one JSON line per tray item that registers, with its id, title
// and menu, and serves until it is interrupted. Lines on standard input act on the first item:
//   menu           prints {"menu":[ROW...]}, its menu as it stands
//   click ID       clicks the row with that id; prints {"clicked":ID}
//   activate       what a host sends on a left click; prints {"activated":true}
//   secondary      what a host sends on a middle click; prints {"secondary":true}
//   props          prints {"props":{"ItemIsMenu":B,"Status":S,"Id":S,"Title":S,"pixmaps":["WxH"...]}}
// A command that fails prints {"error":TEXT}.

#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <iostream>
#include <string>

#include "fake_watcher.hpp"
#include "korvelant/core/json.hpp"

namespace {

volatile std::sig_atomic_t stop = 0;

using korvelant::tools::FakeStatusNotifierWatcher;
using korvelant::tools::TrayItemRef;

void write_menu(korvelant::core::json::Writer& w, FakeStatusNotifierWatcher& watcher, const TrayItemRef& item) {
    w.key("menu").begin_array();
    if (auto rows = watcher.menu(item)) {
        for (const auto& row : *rows) {
            w.begin_object().key("id").number(static_cast<std::int64_t>(row.id)).key("type").string(row.type);
            w.key("label").string(row.label).key("enabled").boolean(row.enabled).end_object();
        }
    }
    w.end_array();
}

std::string describe(FakeStatusNotifierWatcher& watcher, const TrayItemRef& item) {
    korvelant::core::json::Writer w;
    w.begin_object().key("registered").begin_object();
    w.key("bus").string(item.bus_name).key("path").string(item.path);
    for (const char* name : {"Id", "Title"}) {
        const auto value = watcher.text_property(item, name);
        w.key(name).string(value ? *value : "error: " + value.error());
    }
    write_menu(w, watcher, item);
    w.end_object().end_object();
    return w.take_string();
}

std::string error_line(const std::string& text) {
    korvelant::core::json::Writer w;
    w.begin_object().key("error").string(text).end_object();
    return w.take_string();
}

// One command from standard input, answered with one line.
std::string run_command(FakeStatusNotifierWatcher& watcher, const std::string& line) {
    const auto items = watcher.items();
    if (items.empty()) return error_line("no tray item has registered");
    korvelant::core::json::Writer w;
    if (line == "menu") {
        w.begin_object();
        write_menu(w, watcher, items.back());
        w.end_object();
        return w.take_string();
    }
    if (line == "activate" || line == "secondary") {
        const bool left = line == "activate";
        auto done = left ? watcher.activate(items.back()) : watcher.secondary_activate(items.back());
        if (!done) return error_line(done.error());
        w.begin_object().key(left ? "activated" : "secondary").boolean(true).end_object();
        return w.take_string();
    }
    if (line == "props") {
        auto props = watcher.properties(items.back());
        if (!props) return error_line(props.error());
        w.begin_object().key("props").begin_object();
        w.key("ItemIsMenu").boolean(props->item_is_menu).key("Status").string(props->status);
        w.key("Id").string(props->id).key("Title").string(props->title);
        w.key("pixmaps").begin_array();
        for (const auto& [width, height] : props->pixmap_sizes) {
            w.string(std::to_string(width) + "x" + std::to_string(height));
        }
        w.end_array().end_object().end_object();
        return w.take_string();
    }
    constexpr std::string_view click = "click ";
    if (line.starts_with(click)) {
        std::int32_t id = 0;
        const char* first = line.data() + click.size();
        const char* last = line.data() + line.size();
        const auto [end, ec] = std::from_chars(first, last, id);
        if (ec != std::errc{} || end != last) return error_line("not a row id: " + line.substr(click.size()));
        if (auto clicked = watcher.click(items.back(), id); !clicked) return error_line(clicked.error());
        w.begin_object().key("clicked").number(static_cast<std::int64_t>(id)).end_object();
        return w.take_string();
    }
    return error_line("unknown command: " + line);
}

// True when input waits (or it ended), in the stream's buffer or behind it; never blocks. A script
// writes whole lines, so a line that has begun is soon whole.
bool input_ready() {
    if (std::cin.rdbuf()->in_avail() > 0) return true;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return ::poll(&input, 1, 0) == 1;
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
    bool reading = true;
    while (stop == 0) {
        (*watcher)->wait_until([&] { return stop != 0 || (*watcher)->items().size() > shown; },
                               std::chrono::milliseconds{reading ? 50 : 200});
        const auto items = (*watcher)->items();
        for (; shown < items.size(); ++shown) std::cout << describe(**watcher, items[shown]) << '\n' << std::flush;
        while (reading && input_ready()) {
            std::string line;
            if (!std::getline(std::cin, line)) {
                reading = false;
                break;
            }
            std::cout << run_command(**watcher, line) << '\n' << std::flush;
        }
    }
    return 0;
}
