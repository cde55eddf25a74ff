#pragma once

// One run of the staged engine: "check" validates the configuration and exits, "run" brings the
// tunnel up and keeps running. Each run starts with only the null device on its input and output,
// a pipe on its standard error (read by a thread of its own, engine_diagnostics/), an empty
// environment, default signal dispositions and an empty signal mask, the session directory as its
// working directory, and the parent-death signal bound to the helper. Stopping is SIGTERM, a wait,
// SIGKILL, a second wait.
//
// Every engine is started from the main thread: the kernel sends the parent-death signal when the
// thread that forked exits, and the runtime owns the main thread for the whole session.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvelant/core/unique_fd.hpp"
#include "korvelant/helper/engine/staging.hpp"
#include "korvelant/helper/engine_diagnostics/diagnostics.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::helper {

inline constexpr std::string_view k_check_mode = "check";
inline constexpr std::string_view k_run_mode = "run";
// Linux keeps 15 bytes of a thread name: the first 15 of "korvelant-engine-stderr".
inline constexpr std::string_view k_stderr_thread_name = "korvelant-engin";
// The exit status of a child that found the helper gone before it could start the engine.
inline constexpr int k_orphaned_exit_status = 125;

// Time limits of one engine run. Production uses the defaults; tests pass small ones.
struct EngineLimits {
    std::chrono::milliseconds collect_limit{250};  // waiting for the reader when collecting
    std::chrono::milliseconds term_limit{5000};    // waiting after SIGTERM
    std::chrono::milliseconds kill_limit{3000};    // waiting after SIGKILL
};

// How one run is started, not yet started.
struct EngineCommand {
    std::string program;                 // the staged engine; also the program's argv[0]
    std::vector<std::string> arguments;  // the mode, "-c", the configuration
    std::string working_directory;
    int image_fd = -1;                   // the staged engine's sealed memory file, borrowed; -1: start `program`
    pid_t parent_pid = 0;                // the helper as the child must still find it before exec
};

// The description for `mode` ("check" or "run") on the staged files, bound to this process.
EngineCommand engine_command(const StagedEngine& staged, std::string_view mode);

// A started child: its process id, its exit status once reaped, and the parent's end of its
// standard-error pipe until the reader takes it.
struct EngineChild {
    pid_t pid = 0;
    std::optional<int> wait_status;
    core::UniqueFd stderr_read;
};

// In the child between fork and exec (async-signal-safe): asks for SIGTERM when the parent dies,
// then leaves at once with status 125 when the parent is no longer `recorded_parent`. 0, or the
// error number of the request.
int set_parent_death_signal(pid_t recorded_parent) noexcept;

// Starts the process described; the error number of the failed step when it cannot start.
std::expected<EngineChild, int> start_engine_process(const EngineCommand& command);
// The run start: {engine, no stage, no code} when it cannot start.
std::expected<EngineChild, TunnelError> spawn_engine(const EngineCommand& command);

// {engine, `stage`, the error number when there is one}: the supervisor's failed check start.
TunnelError engine_os_failure(int error, protocol::TunnelStage stage);

// One engine run and what it needs: the child, the staged files, the redaction values and the
// current error-output reader. Only the supervisor's task uses it. Releasing it stops the engine
// (result ignored), detaches a reader still reading, wipes the redaction values and releases the
// staged files, which stay on disk only when a stop failed.
class EngineProcess {
public:
    EngineProcess(StagedEngine staged, RedactionValues redaction_values, EngineLimits limits = {});
    EngineProcess(EngineProcess&& other) noexcept;
    EngineProcess& operator=(EngineProcess&&) = delete;
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;
    ~EngineProcess();

    const StagedEngine& staged() const noexcept { return staged_; }

    // Records a started child in place of the previous one, which is released first (stopped if
    // it still runs), and writes its process id and start time into the session directory.
    void record_child(EngineChild child);
    // Releases the finished check child and its pipe ends before the run starts; a child that has
    // not been seen to exit is stopped first.
    void clear_child();
    // The recorded child's process id, if a child is recorded.
    std::optional<pid_t> pid() const noexcept;

private:
    struct Reader {
        std::future<void> done;
        std::shared_ptr<EngineDiagnosticSlot> slot;
        std::thread thread;
        Reader() = default;
        Reader(Reader&&) noexcept = default;
        Reader& operator=(Reader&&) noexcept = default;
        ~Reader();
    };

    friend std::expected<void, TunnelError> spawn_engine_stderr_reader(EngineProcess& process, protocol::TunnelStage stage);
    friend std::optional<protocol::EngineDiagnostic> collect_engine_stderr(EngineProcess& process);
    friend std::optional<protocol::EngineDiagnostic> snapshot_engine_diagnostic(const EngineProcess& process);
    friend std::expected<void, TunnelError> engine_exit_status(EngineProcess& process);
    friend std::expected<void, TunnelError> stop_engine(EngineProcess& process);

    StagedEngine staged_;
    RedactionValues redaction_values_;
    EngineLimits limits_;
    std::optional<EngineChild> child_;
    std::optional<Reader> stderr_reader_;
};

// Hands the child's standard-error pipe to a new reader thread with copies of the redaction values,
// in place of any earlier reader (detached). {engine, `stage`} without a pipe; with the error
// number when the thread cannot start.
std::expected<void, TunnelError> spawn_engine_stderr_reader(EngineProcess& process, protocol::TunnelStage stage);

// The run's diagnosis, once: waits up to the collect limit for the reader to finish, joins it when
// it has and detaches it otherwise, and returns the best candidate so far.
std::optional<protocol::EngineDiagnostic> collect_engine_stderr(EngineProcess& process);

// The current reader's best candidate while the engine still runs; the reader keeps it.
std::optional<protocol::EngineDiagnostic> snapshot_engine_diagnostic(const EngineProcess& process);

// Success while the engine runs. Otherwise why it does not: {engine, engine_start} without a child
// or when its state cannot be read; {engine, engine_exit, its exit code (none after a signal), the
// collected diagnosis} once it has exited. The exit stays recorded: a later call reports it again,
// then without a diagnosis.
std::expected<void, TunnelError> engine_exit_status(EngineProcess& process);

// SIGTERM through a process descriptor, the term limit, SIGKILL, the kill limit, then the child is
// reaped and released. An engine that has exited already is only reaped. Any failure keeps the
// staged files (`retain`) and gives {engine, engine_start}.
std::expected<void, TunnelError> stop_engine(EngineProcess& process);

// SIGKILL through a process descriptor; a process already gone counts as killed. The error number
// otherwise.
std::expected<void, int> kill_engine(int pidfd);

}  // namespace korvelant::helper
