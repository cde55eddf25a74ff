#pragma once

// Starting korvelant-network-helper with root's rights for one session, through polkit's pkexec,
// after checking that the file about to be elevated is the helper shipped beside this program and
// that nobody but its owner can have changed it. Success means only that pkexec started: whether
// the user approved is learnt from the helper's connection, never from pkexec's exit status.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvelant/core/async.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::runtime {

inline constexpr std::string_view k_helper_file_name = "korvelant-network-helper";
inline constexpr std::string_view k_elevation_program = "/usr/bin/pkexec";
inline constexpr std::string_view k_request_file_option = "--request-file";
// The thread that waits for each pkexec child.
inline constexpr std::string_view k_reaper_thread_name = "korvelant-permission";
inline constexpr std::size_t k_reaper_stack_size = 2 * 1024 * 1024;

// The helper path must be absolute, end in exactly "korvelant-network-helper" (compared byte for
// byte before anything is looked at), and be, without following a final link, a regular file that
// neither group nor others may write and that someone may execute. {permission} otherwise.
std::expected<void, protocol::TunnelError> check_helper_path(const std::filesystem::path& helper);

// The blocking-pool task: refuses an effective user 0, a relative request path and a helper that
// fails check_helper_path; then, unless `abandoned` was raised meanwhile (the start gave up; nothing
// is started then), runs exactly `<elevation program> <helper> --request-file <request>` with
// /dev/null on fds 0-2 and no other descriptor, an empty signal mask, default dispositions, this
// process's environment and working directory, and hands the child to a detached waiting thread.
// Every failure is {permission}; when only the thread cannot be started, the child is left running.
std::expected<void, protocol::TunnelError> launch_helper_task(const std::string& elevation_program,
                                                             const std::filesystem::path& helper,
                                                             const std::filesystem::path& request,
                                                             const core::CancelFlag& abandoned);

// Starts a detached thread named `name` (cut to the 15 bytes a thread name holds) with a 2 MiB stack
// that waits for `child` to exit, ignores how it ended, and ends. False when the thread cannot be
// created; the child is then neither waited for nor signalled.
bool spawn_named_reaper_thread(std::string_view name, pid_t child) noexcept;

}  // namespace korvelant::runtime
