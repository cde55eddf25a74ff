/*
 * Loads the controller once, then publishes its first snapshot or logs the failure. After that it
 * loops forever on a fixed period, checking the connection and publishing each resulting snapshot.
 * The observer callbacks, when set, learn the initialisation result and each tick's wake time.
 */
#include "korvelant/runtime/controller/runtime_loop.hpp"

#include "korvelant/runtime/controller/connection_upkeep.hpp"
#include "korvelant/runtime/controller/startup.hpp"

namespace korvelant::runtime {

namespace asio = boost::asio;

Instant next_tick_deadline(Instant deadline, Instant taken, std::chrono::milliseconds period) {
    // A late wake restarts the schedule instead of catching up, so ticks never fire in bursts.
    // With deadline 100 and period 50, waking at 100 gives 150, and waking at 130 gives 180.
    return taken > deadline ? taken + period : deadline + period;
}

asio::awaitable<void> run_desktop_runtime(std::shared_ptr<DesktopRuntimeState> runtime,
                                          std::shared_ptr<ShellPort> shell,
                                          std::function<void(std::string_view error)> log_failure,
                                          RuntimeObserver observer) {
    DesktopController& controller = *runtime->controller;
    const auto started = co_await initialize_controller(controller);
    if (started) {
        publish_snapshot(*runtime, *shell, *started);
    } else if (log_failure) {
        log_failure(started.error());
    }
    // This is called whether initialisation succeeded or failed, and the loop below runs in both
    // cases.
    if (observer.initialized) observer.initialized(started);

    const auto period = controller.options().tick_period;
    // The first tick is due at once.
    Instant deadline = controller.now();
    for (;;) {
        co_await controller.waits().sleep_until(deadline);
        const Instant taken = controller.now();
        deadline = next_tick_deadline(deadline, taken, period);
        if (observer.tick) observer.tick(taken);
        const auto snapshot = co_await ensure_connection(controller, false, false);
        publish_snapshot(*runtime, *shell, snapshot);
    }
}

}  // namespace korvelant::runtime
