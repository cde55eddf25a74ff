/*
 * Checks GuiQueue's contract: posting only queues a task and calls the arm callback once for each
 * batch, and a drain runs the batch in posting order, including tasks posted during that drain. It
 * also checks that run_on_gui runs at once on the test's thread and queues when called from
 * another thread. After refuse_new_tasks, run_on_gui is refused while post still queues.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "korvelant/desktop/app/gui_queue.hpp"

namespace korvelant::desktop {
namespace {

// Three posts from two threads arm once. Task 4 is posted from inside task 2, after task 3 was
// already queued, so the drain runs 1, 2, 3, 4.
TEST(GuiQueue, RunsTasksInOrderAndAsksForOneDrainPerBatch) {
    int arms = 0;
    GuiQueue queue{[&](GuiQueue&) { ++arms; }};
    std::vector<int> ran;
    queue.post([&] { ran.push_back(1); });
    queue.post([&] {
        ran.push_back(2);
        queue.post([&] { ran.push_back(4); });  // posted while draining: runs in the same drain
    });
    std::thread other{[&] { queue.post([&] { ran.push_back(3); }); }};
    other.join();
    EXPECT_EQ(arms, 1);
    EXPECT_TRUE(ran.empty()) << "posting never runs a task";
    queue.drain();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    // The drain emptied the queue, so this post starts a new batch and arms again, bringing the
    // count to 2.
    queue.post([] {});
    EXPECT_EQ(arms, 2);
}

TEST(GuiQueue, RunsGuiTasksAtOnceOnTheGuiThreadQueuesThemElsewhereAndRefusesThemAfterExit) {
    GuiQueue queue{[](GuiQueue&) {}};
    std::vector<std::string> ran;
    ASSERT_TRUE(queue.run_on_gui([&] { ran.push_back("inline"); }));
    EXPECT_EQ(ran, std::vector<std::string>{"inline"});
    // From a thread other than the one that drains, run_on_gui succeeds but only queues, so
    // nothing runs until the drain.
    std::thread other{[&] { ASSERT_TRUE(queue.run_on_gui([&] { ran.push_back("queued"); })); }};
    other.join();
    EXPECT_EQ(ran.size(), 1U);
    queue.drain();
    EXPECT_EQ(ran.back(), "queued");

    // From here run_on_gui answers with the exiting error instead of running the task, but post
    // still queues, so "answer" is delivered and "late" never is.
    queue.refuse_new_tasks();
    EXPECT_EQ(queue.run_on_gui([&] { ran.push_back("late"); }),
              std::unexpected(std::string{"the application is exiting; the task was not run"}));
    queue.post([&] { ran.push_back("answer"); });
    queue.drain();
    EXPECT_EQ(ran, (std::vector<std::string>{"inline", "queued", "answer"}));
}

}  // namespace
}  // namespace korvelant::desktop
