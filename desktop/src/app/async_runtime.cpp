/*
 * Runs two Asio io_contexts on threads of their own, one for ordinary tasks and one for blocking
 * work. A work guard on each keeps its threads inside run() while no work is queued. start creates
 * the threads once. stop, which the destructor also runs, drops the guards, stops both contexts
 * and joins every thread.
 */
#include "korvelant/desktop/app/async_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvelant::desktop {

namespace asio = boost::asio;

struct AsyncRuntime::State {
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

    State(unsigned w, unsigned b) : workers(w), blocking_threads(b) {}

    const unsigned workers;
    const unsigned blocking_threads;
    // The concurrency hint is the number of threads that start will give this context.
    asio::io_context io{static_cast<int>(workers)};
    asio::io_context blocking{static_cast<int>(blocking_threads)};
    std::optional<Guard> io_guard{asio::make_work_guard(io)};
    std::optional<Guard> blocking_guard{asio::make_work_guard(blocking)};
    std::once_flag started;
    std::vector<std::thread> threads;
};

AsyncRuntime::AsyncRuntime(unsigned workers, unsigned blocking_threads)
    : state_(std::make_unique<State>(workers, blocking_threads)) {}

AsyncRuntime::~AsyncRuntime() { stop(); }

void AsyncRuntime::stop() {
    // The guards are dropped first so nothing holds the contexts open; stop then makes each run()
    // return even with handlers still queued.
    state_->io_guard.reset();
    state_->blocking_guard.reset();
    state_->io.stop();
    state_->blocking.stop();
    for (auto& thread : state_->threads) {
        if (thread.joinable()) thread.join();
    }
}

asio::any_io_executor AsyncRuntime::executor() const { return state_->io.get_executor(); }
asio::any_io_executor AsyncRuntime::blocking_executor() const { return state_->blocking.get_executor(); }

void AsyncRuntime::start() {
    // A second start adds no threads.
    std::call_once(state_->started, [this] {
        for (unsigned i = 0; i < state_->workers; ++i) state_->threads.emplace_back([this] { state_->io.run(); });
        for (unsigned i = 0; i < state_->blocking_threads; ++i) {
            state_->threads.emplace_back([this] { state_->blocking.run(); });
        }
    });
}

}  // namespace korvelant::desktop
