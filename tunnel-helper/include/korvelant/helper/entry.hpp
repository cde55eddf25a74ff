#pragma once

// The helper process from its entry to its exit status.
//
//   0        the session ended without failure; nothing is printed
//   10..17   10 plus the failure kind's id, after one line "tunnel operation failed (<Kind>)"
//   101      a broken invariant, an escaping exception or a runtime that cannot be built, after
//            its fatal-error report
//
// Nothing else is ever written to standard output or standard error.

#include <expected>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korvelant/protocol/profile.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::helper {

using protocol::TunnelError;

// The request path from the process arguments (program name first): exactly "--request-file" and
// one path, taken as raw bytes. {protocol} for anything else.
std::expected<std::string_view, TunnelError> request_path_argument(std::span<const char* const> args);

// 0 for success, 10 plus the kind's id for a failure.
int exit_status(const std::expected<void, TunnelError>& outcome) noexcept;

// Reads the command line, runs the session under the profile with blocking work on
// `blocking_pool`, writes the failure line; the exit status.
boost::asio::awaitable<int> helper_async_main(std::span<const char* const> args, protocol::ProgramProfile profile,
                                              boost::asio::any_io_executor blocking_pool);

// Ignores the broken-pipe signal, builds the runtime (its thread and its blocking pool) and runs
// `helper_async_main` on it to its end, then waits for the pool's work to end. A runtime that cannot
// be built ends the process with "Failed building the Runtime: <error>".
int helper_main(std::span<const char* const> args, const protocol::ProgramProfile& profile);

}  // namespace korvelant::helper
