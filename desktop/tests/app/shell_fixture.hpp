#pragma once

// The application shell without a display: the real controller as its own tests build it, a window
// shell that records what it is asked and fails where a test says so, the real GUI queue drained by
// the test's thread (the GUI thread here), and the shell's own runtime threads.

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "controller/controller_harness.hpp"
#include "korvelant/desktop/app/async_runtime.hpp"
#include "korvelant/desktop/app/dispatcher.hpp"
#include "korvelant/desktop/app/gui_queue.hpp"
#include "korvelant/desktop/app/shell_app.hpp"

namespace korvelant::desktop::testing {

using runtime::controller_test::ControllerHarness;
using runtime::controller_test::k_hang_limit;

std::string_view request_name(WindowRequest request);

// The window shell as the tests see it: every request and delivery goes into one log, in order.
class FakeFacilities final : public ShellFacilities {
public:
    std::set<std::string, std::less<>> windows{"main"};
    std::set<std::string> failing;  // "show main", "focus main", …: these requests fail
    std::optional<std::string> tray_failure;
    std::optional<std::string> autostart_failure;
    // Runs inside a request before it answers, as the GUI thread's own work would.
    std::function<void(std::string_view label, WindowRequest request)> during_request;
    std::vector<bool> autostart_calls;
    std::optional<int> quit_code;

    bool has_window(std::string_view label) override { return windows.contains(label); }
    std::expected<void, std::string> window_request(std::string_view label, WindowRequest request) override {
        const std::string entry = std::string{request_name(request)} + " " + std::string{label};
        note(entry);
        if (during_request) during_request(label, request);
        if (!windows.contains(label)) return std::unexpected(std::string{"window not found"});
        if (failing.contains(entry)) return std::unexpected("cannot " + entry);
        return {};
    }
    void deliver_event(std::string_view name, std::string_view payload) override {
        note("event " + std::string{name} + " " + std::string{payload});
    }
    std::expected<void, std::string> build_tray(std::string_view status_text) override {
        note("build tray " + std::string{status_text});
        if (tray_failure) return std::unexpected(*tray_failure);
        return {};
    }
    void set_tray_status_text(std::string_view text) override { note("tray " + std::string{text}); }
    void quit(int code) override {
        note("quit " + std::to_string(code));
        quit_code = code;
    }
    std::expected<void, std::string> set_autostart(bool enabled) override {
        autostart_calls.push_back(enabled);
        if (autostart_failure) return std::unexpected(*autostart_failure);
        return {};
    }
    std::expected<void, std::string> open_url(std::string_view url) override {
        note("open " + std::string{url});
        return {};
    }

    void note(std::string entry) {
        std::lock_guard lock{mutex_};
        log_.push_back(std::move(entry));
    }
    std::vector<std::string> log() {
        std::lock_guard lock{mutex_};
        return log_;
    }
    // The entries that start with `prefix`.
    std::vector<std::string> entries(std::string_view prefix) {
        std::vector<std::string> found;
        for (auto& entry : log()) {
            if (entry.starts_with(prefix)) found.push_back(entry);
        }
        return found;
    }
    void clear_log() {
        std::lock_guard lock{mutex_};
        log_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> log_;
};

// The shell's log lines, caught from the shell's own target.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    std::vector<std::string> lines();

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> logger_;
};

struct FixtureOptions {
    bool startup_reveal = true;
    bool runtime_state = true;
};

class ShellFixture {
public:
    explicit ShellFixture(FixtureOptions options = {});
    ~ShellFixture();

    ControllerHarness harness;
    FakeFacilities facilities;
    GuiQueue queue{[this](GuiQueue&) { armed(); }};
    AsyncRuntime async{2, 1};
    std::shared_ptr<ShellApp> app;

    // Sends one command as the page would, from window `label`; false when no command took it.
    bool send(std::string name, std::string_view args_json = "{}", std::string label = "main");
    // Drains the queue until `count` answers have come, waiting for posts from other threads.
    std::vector<CommandAnswer> answers(std::size_t count = 1);
    // One command, answered.
    CommandAnswer call(std::string name, std::string_view args_json = "{}", std::string label = "main");
    // Runs the GUI thread's queue until `done` holds.
    void drain_until(const std::function<bool()>& done);
    void drain() { queue.drain(); }

private:
    void armed();
    std::mutex mutex_;
    std::condition_variable posted_;
    std::uint64_t posts_ = 0;
    std::vector<CommandAnswer> answered_;
};

// A JSON object text parsed for a test's look at it.
core::json::Value parse(std::string_view json);
// The value of `key` in an object.
const core::json::Value& member(const core::json::Value& object, std::string_view key);

}  // namespace korvelant::desktop::testing
