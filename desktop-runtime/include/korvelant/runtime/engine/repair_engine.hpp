#pragma once

// The engine check and repair as the session start runs it: every blocking step on the blocking
// pool, awaited so that an abandoned start lets go at once. A step still running then finishes on
// its own and its late result is released where it lands: a temporary file it created is removed.

#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korvelant/protocol/tunnel_error.hpp"
#include "korvelant/runtime/engine/repair.hpp"

namespace korvelant::runtime {

// The check and, when it fails, the repair of `engine` (null: the program's own directory is
// unknown, {unavailable, launch_preflight}). `progress` is called on the caller's executor, with
// true once the temporary file exists and with false exactly once after that: when the repair ends,
// whatever its outcome, and also when the caller abandons it. A pool step that does not complete is
// {engine, engine_read} for the check and {engine, engine_repair} for the others.
boost::asio::awaitable<std::expected<void, protocol::TunnelError>> repair_engine(
    std::shared_ptr<const EngineRepair> engine, boost::asio::any_io_executor pool, RepairProgress progress);

}  // namespace korvelant::runtime
