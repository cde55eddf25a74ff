/*
 * Hands tasks from any thread to the thread that built the queue: post appends under the mutex and
 * calls the arm callback only for the first task since the last drain, and drain runs the queued
 * tasks in swapped-out batches until it finds the queue empty.
 */
#include "korvelant/desktop/app/gui_queue.hpp"

#include <utility>

namespace korvelant::desktop {

GuiQueue::GuiQueue(std::function<void(GuiQueue&)> arm)
    : arm_(std::move(arm)), gui_thread_(std::this_thread::get_id()) {}

void GuiQueue::post(GuiTask task) {
    bool arm = false;
    {
        std::lock_guard lock{mutex_};
        tasks_.push_back(std::move(task));
        arm = !std::exchange(armed_, true);
    }
    // Outside the lock: the arm may take the main context's own lock.
    if (arm) arm_(*this);
}

std::expected<void, std::string> GuiQueue::run_on_gui(GuiTask task) {
    {
        std::lock_guard lock{mutex_};
        if (refusing_) return std::unexpected(std::string{k_task_refused});
    }
    if (on_gui_thread()) {
        task();
        return {};
    }
    post(std::move(task));
    return {};
}

void GuiQueue::refuse_new_tasks() {
    std::lock_guard lock{mutex_};
    refusing_ = true;
}

void GuiQueue::drain() {
    while (true) {
        std::deque<GuiTask> batch;
        {
            std::lock_guard lock{mutex_};
            if (tasks_.empty()) {
                armed_ = false;
                return;
            }
            // Tasks run outside the lock, so a task may post again; that task lands in the next
            // batch, and because armed_ is still true no second arm fires.
            batch.swap(tasks_);
        }
        for (auto& task : batch) task();
    }
}

}  // namespace korvelant::desktop
