#pragma once

// The controller's runtime task: start-up, the first snapshot, then a tick every 4 s that runs the
// connection upkeep and publishes what it found.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "korvelant/runtime/controller/controller_state.hpp"
#include "korvelant/runtime/controller/publication.hpp"
#include "korvelant/runtime/controller/shell_port.hpp"

namespace korvelant::runtime {

// The deadline of the tick after one due at `deadline` and taken at `taken`: a period after the
// deadline, or, when the tick was taken late (an upkeep ran long), a period after it was taken.
// Missed ticks are never made up.
Instant next_tick_deadline(Instant deadline, Instant taken, std::chrono::milliseconds period);

// What tools watch of the runtime task; both may be empty.
struct RuntimeObserver {
    // Start-up's answer, once its snapshot is published or its failure logged.
    std::function<void(const std::expected<DesktopSnapshot, std::string>&)> initialized;
    // A tick was taken at this instant, before its upkeep runs.
    std::function<void(Instant)> tick;
};

// Initialises the controller (a failure is logged once and the ticks run all the same), publishes
// its first snapshot, then ticks forever on the controller's wait source; it never returns. `log`
// receives the one failure text the task logs.
boost::asio::awaitable<void> run_desktop_runtime(std::shared_ptr<DesktopRuntimeState> runtime,
                                                 std::shared_ptr<ShellPort> shell,
                                                 std::function<void(std::string_view error)> log_failure,
                                                 RuntimeObserver observer = {});

}  // namespace korvelant::runtime
