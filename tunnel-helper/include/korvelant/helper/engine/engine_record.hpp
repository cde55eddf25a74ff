#pragma once

// What outlives a helper that was killed: its session directory, and perhaps an engine that
// ignored the parent-death signal and still holds the tunnel interface. Each engine start is
// recorded in the session directory (its process id and its start time, which together name one
// process even after the id is reused), and the next helper, holding the stage lock, sweeps every
// session directory left in the stage root: a recorded engine that still runs is stopped as the
// helper stops its own, then the directory goes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvelant::helper {

inline constexpr std::string_view k_engine_record_name = "engine-process";
// "<pid> <start time>\n" in decimal: far below this.
inline constexpr std::size_t k_max_engine_record_bytes = 64;

struct EngineRecord {
    pid_t pid = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot, field 22 of /proc/<pid>/stat
    bool operator==(const EngineRecord&) const = default;
};

// Exactly "<pid> <start time>\n": decimal digits without sign or leading zero, a pid from 1 to
// 2^22 (the kernel's largest), a start time that fits 64 bits. Nothing for anything else.
std::optional<EngineRecord> parse_engine_record(std::string_view text);
std::string engine_record_text(const EngineRecord& record);

// The start time of a live process under `proc_root`; nothing when it is gone, a zombie, or its stat
// cannot be read.
std::optional<std::uint64_t> process_start_time(pid_t pid, const std::string& proc_root = "/proc");

// Records `pid` in `session_dir` (a root-only file, replaced whole by a rename). False when the
// process or the file cannot be read or written: the engine then runs unrecorded, as before.
bool write_engine_record(const std::string& session_dir, pid_t pid);

// The record in `session_dir`, when there is a well-formed one in a regular file.
std::optional<EngineRecord> read_engine_record(const std::string& session_dir);

// How long the sweep waits after SIGTERM and after SIGKILL. Production uses the defaults.
struct SweepLimits {
    std::chrono::milliseconds term_limit{5000};
    std::chrono::milliseconds kill_limit{3000};
};

// Stops the recorded process when its id still names a live process with the recorded start time:
// SIGTERM through a process descriptor, the term limit, SIGKILL, the kill limit. True when it is
// gone (or was never there), false when it could not be confirmed gone.
bool stop_recorded_engine(const EngineRecord& record, const SweepLimits& limits = {},
                          const std::string& proc_root = "/proc");

// Every `session-*` entry of `stage_root`: a recorded engine is stopped, then the entry is removed
// (a link is unlinked, not followed). An entry whose engine could not be confirmed gone stays.
// Only a helper holding the stage lock may call it.
void sweep_stale_sessions(const std::string& stage_root, const SweepLimits& limits = {});

}  // namespace korvelant::helper
