/*
 * Implements the display-free shell fixture and its helpers. CapturedLog replaces the shell's
 * named logger with one that writes "%l %v" lines into a string stream. ShellFixture wires
 * FakeFacilities, the GuiQueue and the AsyncRuntime into a ShellApp, and the test's thread acts as
 * the GUI thread. The queue's arm callback counts posts under a mutex and wakes waiters, so
 * drain_until drains, checks its condition, then sleeps until another post arrives or k_hang_limit
 * passes. send, answers and call build on this to run a command and collect its answer.
 */
#include "shell_fixture.hpp"

#include "korvelant/desktop/startup/logging.hpp"

namespace korvelant::desktop::testing {

// These names form the log entries, e.g. "show main". A value outside the switch yields "?".
std::string_view request_name(WindowRequest request) {
    switch (request) {
        case WindowRequest::unminimize:
            return "unminimize";
        case WindowRequest::show:
            return "show";
        case WindowRequest::hide:
            return "hide";
        case WindowRequest::focus:
            return "focus";
    }
    return "?";
}

CapturedLog::CapturedLog() {
    // Drop any logger already registered under the target, since spdlog refuses a second
    // registration of the same name.
    spdlog::drop(std::string{k_log_target});
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    logger_ = std::make_shared<spdlog::logger>(std::string{k_log_target}, sink);
    // Trace level lets every message through, so lines() sees all of them.
    logger_->set_level(spdlog::level::trace);
    spdlog::register_logger(logger_);
}

// Dropping on destruction unregisters this logger, so the next CapturedLog can register its own.
CapturedLog::~CapturedLog() { spdlog::drop(std::string{k_log_target}); }

std::vector<std::string> CapturedLog::lines() {
    // Flush first so that buffered messages are in the stream before it is split into lines.
    logger_->flush();
    std::vector<std::string> found;
    std::istringstream in{out_.str()};
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
}

ShellFixture::ShellFixture(FixtureOptions options) {
    // The runtime is handed over only when runtime_state is set. Otherwise the ShellApp gets
    // nullptr.
    ShellApp::Managed managed{.startup_reveal = options.startup_reveal,
                              .runtime = options.runtime_state ? harness.runtime : nullptr};
    app = std::make_shared<ShellApp>(facilities, queue, async.executor(), std::move(managed));
    // Start the async runtime only after the app holds its executor.
    async.start();
}

ShellFixture::~ShellFixture() {
    // The controller's runtime task waits on the harness's clock: end it while its runtime runs.
    harness.waits->release_all();
    // The controller's blocking work runs on the harness's pool and answers on this runtime's loop:
    // stop the loop, then let the pool finish, so that nothing touches the loop once it is freed.
    async.stop();
    harness.join_blocking();
}

// Called by the queue's arm callback, possibly from a worker thread, hence the lock.
void ShellFixture::armed() {
    std::lock_guard lock{mutex_};
    ++posts_;
    posted_.notify_all();
}

bool ShellFixture::send(std::string name, std::string_view args_json, std::string label) {
    auto args = core::json::parse(args_json);
    if (!args) throw std::runtime_error("bad test arguments");
    // The answer may arrive on any thread, so it is stored under the same mutex that answers()
    // reads.
    CommandMessage message{std::move(name), std::move(*args), std::move(label), [this](CommandAnswer answer) {
                               std::lock_guard lock{mutex_};
                               answered_.push_back(std::move(answer));
                           }};
    return invoke_handler(app, message);
}

void ShellFixture::drain_until(const std::function<bool()>& done) {
    while (true) {
        // The count is read before draining. A post that arrives after the drain then differs from
        // `seen`, so the wait returns at once instead of missing the arm.
        std::uint64_t seen = 0;
        {
            std::lock_guard lock{mutex_};
            seen = posts_;
        }
        queue.drain();
        if (done()) return;
        std::unique_lock lock{mutex_};
        // Throws when no new post arrives within k_hang_limit and `done` is still false.
        if (!posted_.wait_for(lock, k_hang_limit, [&] { return posts_ != seen; })) {
            throw std::runtime_error("nothing reached the GUI thread");
        }
    }
}

std::vector<CommandAnswer> ShellFixture::answers(std::size_t count) {
    // Returns every answer collected so far, which can be more than `count`, and clears the list.
    drain_until([&] {
        std::lock_guard lock{mutex_};
        return answered_.size() >= count;
    });
    std::lock_guard lock{mutex_};
    return std::exchange(answered_, {});
}

CommandAnswer ShellFixture::call(std::string name, std::string_view args_json, std::string label) {
    // A command that no handler took is answered "declined". Otherwise the first collected answer
    // is returned.
    if (!send(std::move(name), args_json, std::move(label))) return std::unexpected(std::string{"declined"});
    return answers(1).front();
}

core::json::Value parse(std::string_view json) {
    auto value = core::json::parse(json);
    if (!value) throw std::runtime_error("not JSON: " + std::string{json});
    return std::move(*value);
}

const core::json::Value& member(const core::json::Value& object, std::string_view key) {
    // A linear search of the parallel keys and items. With duplicate keys the first match wins,
    // and a missing key throws.
    for (std::size_t i = 0; i < object.keys.size(); ++i) {
        if (object.keys[i].view() == key) return object.items[i];
    }
    throw std::runtime_error("no member " + std::string{key});
}

}  // namespace korvelant::desktop::testing
