#pragma once

// What the tests of the real window need: child processes whose output is kept, and the X display
// watched through its events (no window manager runs under Xvfb, so the program's windows are the
// root's own children).

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvelant::desktop::testing {

using namespace std::chrono_literals;

// How long a test waits for the program before it calls the run hung. Never reached when it passes.
inline constexpr auto k_display_limit = 60s;

// A program started with extra environment variables; standard output and error are kept.
class Child {
public:
    Child(std::vector<std::string> argv, std::vector<std::string> environment = {});
    ~Child();  // kills it if still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // The exit status once it ended by itself within the limit; none when it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool running();
    std::string output();

private:
    pid_t pid_ = -1;
    int output_fd_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

struct WindowFacts {
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

class Display {
public:
    Display();
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // Handles the display's events until `done` holds; false after the limit.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = k_display_limit);

    // The program's main window: a top-level window of that process titled "korvelant" and not the
    // size of a tray icon.
    std::optional<Window> main_window(pid_t pid);
    bool mapped(Window window);
    int map_count(Window window);
    WindowFacts facts(Window window);
    // Asks the window to close, as the title bar's close button does.
    void close(Window window);

private:
    void handle(const XEvent& event);
    ::Display* display_;
    std::map<Window, int> maps_;
    std::map<Window, bool> mapped_;
};

// The path of the program under test, from the environment the test runner sets.
std::string desktop_binary();

}  // namespace korvelant::desktop::testing
