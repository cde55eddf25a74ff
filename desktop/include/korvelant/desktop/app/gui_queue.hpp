#pragma once

// The one way from any thread to the GUI thread: a FIFO of tasks that the GUI thread drains. Posting
// never waits, so a thread that holds a lock may post; the GUI thread is asked to drain once each
// time the queue turns non-empty. Command answers, panel events and tray texts always go through
// it, from the GUI thread too, so they reach the page in the order they were posted.

#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace korvelant::desktop {

using GuiTask = std::move_only_function<void()>;

class GuiQueue {
public:
    // `arm` asks the GUI thread to call `drain` soon; it may be called from any thread and must not
    // run `drain` itself. The thread that constructs the queue is the GUI thread.
    explicit GuiQueue(std::function<void(GuiQueue&)> arm);
    GuiQueue(const GuiQueue&) = delete;
    GuiQueue& operator=(const GuiQueue&) = delete;

    // Queues `task` behind everything posted before. Never refused.
    void post(GuiTask task);

    // Runs `task` at once on the GUI thread, queues it from any other; refused once the exit was
    // requested, so no new window work starts while the program ends.
    std::expected<void, std::string> run_on_gui(GuiTask task);

    // From now on `run_on_gui` refuses; answers and events posted later are still delivered.
    void refuse_new_tasks();

    // Runs every queued task in order, also those posted while it runs. GUI thread only.
    void drain();

    bool on_gui_thread() const noexcept { return std::this_thread::get_id() == gui_thread_; }

private:
    std::function<void(GuiQueue&)> arm_;
    const std::thread::id gui_thread_;
    std::mutex mutex_;
    std::deque<GuiTask> tasks_;
    bool armed_ = false;
    bool refusing_ = false;
};

// The shell's text for a task it will not run any more.
inline constexpr std::string_view k_task_refused = "the application is exiting; the task was not run";

}  // namespace korvelant::desktop
