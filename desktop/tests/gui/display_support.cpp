/*
 * Provides the GUI tests with processes and a view of the X display. Child spawns a program with a
 * modified environment and sends its stdout and stderr through one pipe, which a thread reads into
 * a buffer guarded by a mutex. Display keeps its own connection and listens for map and unmap
 * events on the root's children, recording them in two maps. Those maps are updated only while
 * wait_until drains events, so mapped, map_count and main_window reflect only events handled by an
 * earlier or ongoing wait.
 */
#include "display_support.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace korvelant::desktop::testing {

// Builds the child's environment from the current one. For each extra entry, every variable with
// the same name is removed first, then the entry is added unless it ends in '='. For example,
// "DISPLAY=" removes DISPLAY, and "NO_COLOR=1" replaces any existing NO_COLOR.
Child::Child(std::vector<std::string> argv, std::vector<std::string> environment) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    for (auto& extra : environment) {
        // The prefix includes the '=' so that removing "DISPLAY" does not also remove a variable
        // such as "DISPLAY_X".
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        if (extra.back() != '=') env.push_back(extra);  // "NAME=" alone removes NAME
    }
    // Both arrays point into the strings of `argv` and `env`, which live until posix_spawn
    // returns. Each array ends with the null entry exec requires.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child. The dup2 actions then give the child the
    // write end as descriptors 1 and 2 only.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // posix_spawn does no PATH lookup, so argv[0] must be a path to the executable.
    const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        throw std::runtime_error("could not start " + argv[0]);
    }
    output_fd_ = fds[0];
    // Reads until end-of-file or an error. Each chunk is appended under the mutex because output()
    // may copy the buffer at the same time.
    reader_ = std::thread{[this] {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            std::lock_guard lock{mutex_};
            output_.append(buffer, static_cast<std::size_t>(n));
        }
    }};
}

// Kills and reaps a child that is still running. Joining the reader then waits for the pipe's
// end-of-file.
Child::~Child() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    reader_.join();
    ::close(output_fd_);
}

bool Child::running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Stores the exit code for a normal exit, or 128 plus the signal number otherwise. For
        // example, a kill by SIGKILL (9) gives 137. Once stored, later calls return false without
        // waiting again.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
    // A child's end is no display event: its output closing is what the test can wait on.
    pollfd fd{output_fd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each poll is capped at 100 ms so that running() is checked again even when no output
    // arrives.
    while (running() && std::chrono::steady_clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    }
    // A last check catches an exit that happened between the final loop check and the deadline.
    running();
    return status_;
}

std::string Child::output() {
    std::lock_guard lock{mutex_};
    return output_;
}

Display::Display() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("no display: run under scripts/with-display");
    // Windows come and go while the test looks at them: a window gone meanwhile is simply not ours.
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    // SubstructureNotifyMask on the root reports MapNotify and UnmapNotify for its direct
    // children, which are the top-level windows here.
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    // XSync ensures the selection is in effect before any window the test starts afterwards is
    // mapped.
    XSync(display_, False);
}

Display::~Display() { XCloseDisplay(display_); }

void Display::handle(const XEvent& event) {
    if (event.type == MapNotify) {
        // Counts every map of a window so a test can tell a single show from a show repeated.
        ++maps_[event.xmap.window];
        mapped_[event.xmap.window] = true;
    } else if (event.type == UnmapNotify) {
        mapped_[event.xunmap.window] = false;
    }
}

bool Display::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    while (true) {
        // Queued events are handled before `done` is checked, so the condition sees the newest map
        // state.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            handle(event);
        }
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Bounded so that a condition outside the display (a child's exit) is seen too.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left, 100)));
    }
}

// Only windows that events have recorded as mapped are considered. Each is checked for the process
// id in _NET_WM_PID, its title and its width.
std::optional<Window> Display::main_window(pid_t pid) {
    const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    for (const auto& [window, count] : maps_) {
        if (!mapped_[window]) continue;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // Asks for one CARDINAL item of format 32. Xlib returns format-32 data as an array of
        // long, which is why the value is read as unsigned long.
        if (XGetWindowProperty(display_, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) != Success ||
            data == nullptr) {
            continue;
        }
        const auto owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
        const auto f = facts(window);
        // The width test excludes a small window carrying the same title and process id, such as
        // the tray icon's.
        if (owner == pid && f.title == "korvelant" && f.width > 64) return window;
    }
    return std::nullopt;
}

bool Display::mapped(Window window) { return mapped_[window]; }
int Display::map_count(Window window) { return maps_[window]; }

// Any query that fails leaves its fields at their defaults (empty title, 0 sizes). A minimum size
// is copied only when the hints set PMinSize.
WindowFacts Display::facts(Window window) {
    WindowFacts f;
    char* name = nullptr;
    if (XFetchName(display_, window, &name) != 0 && name != nullptr) {
        f.title = name;
        XFree(name);
    }
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) != 0) {
        f.width = attributes.width;
        f.height = attributes.height;
    }
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(display_, window, &hints, &supplied) != 0 && (hints.flags & PMinSize) != 0) {
        f.min_width = hints.min_width;
        f.min_height = hints.min_height;
    }
    return f;
}

// Sends WM_PROTOCOLS with WM_DELETE_WINDOW, which is the message a window manager sends for the
// close button.
void Display::close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, the event goes to the client that created the window, which is the
    // program under test.
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
}

// Throws when the variable is unset, so a misconfigured run stops at the first test instead of
// starting nothing.
std::string desktop_binary() {
    const char* path = std::getenv("KORVELANT_DESKTOP_UNDER_TEST");
    if (path == nullptr) throw std::runtime_error("KORVELANT_DESKTOP_UNDER_TEST is not set");
    return path;
}

}  // namespace korvelant::desktop::testing
