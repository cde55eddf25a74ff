#pragma once

// The program's one asynchronous runtime: an event loop on a few worker threads for the coroutines
// (asynchronous commands, the controller's runtime task, the tray's check) and a blocking pool for
// file, process and secret-store work. Both exist from construction, so the controller can be built
// with the pool's executor; their threads start only with `start`, which the setup hook calls, and
// work posted earlier waits in the queues until then.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace korvelant::desktop {

class AsyncRuntime {
public:
    explicit AsyncRuntime(unsigned workers = 2, unsigned blocking_threads = 4);
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;
    // Stops both loops and joins their threads. The program never gets here: it ends with _exit,
    // since a worker may be blocked on the network.
    ~AsyncRuntime();

    boost::asio::any_io_executor executor() const;
    boost::asio::any_io_executor blocking_executor() const;

    // Starts the threads; later calls do nothing.
    void start();
    // Stops both loops and joins their threads, as destruction does, but keeps the loops: an answer
    // that work elsewhere still sends to them lands in a stopped queue rather than in freed memory.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvelant::desktop
