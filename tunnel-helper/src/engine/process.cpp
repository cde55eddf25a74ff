#include "korvelant/helper/engine/process.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "korvelant/core/pidfd.hpp"

namespace korvelant::helper {

using protocol::TunnelFailureKind;
using protocol::TunnelStage;

namespace {

// Asks without waiting whether the child has exited; the status is kept, so a reaped process id is
// never used again. True once it has exited, the error number when the question fails.
std::expected<bool, int> has_exited(EngineChild& child) {
    if (child.wait_status) return true;
    int status = 0;
    pid_t reaped = 0;
    do {
        reaped = ::waitpid(child.pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) return std::unexpected(errno);
    if (reaped == 0) return false;
    child.wait_status = status;
    return true;
}

bool reap_now(EngineChild& child) {
    int status = 0;
    pid_t reaped = 0;
    do {
        reaped = ::waitpid(child.pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != child.pid) return false;
    child.wait_status = status;
    return true;
}

}  // namespace

EngineProcess::Reader::~Reader() {
    // A reader still reading ends by itself at the pipe's end of file.
    if (thread.joinable()) thread.detach();
}

EngineProcess::EngineProcess(StagedEngine staged, RedactionValues redaction_values, EngineLimits limits)
    : staged_(std::move(staged)), redaction_values_(std::move(redaction_values)), limits_(limits) {}

EngineProcess::EngineProcess(EngineProcess&& other) noexcept
    : staged_(std::move(other.staged_)),
      redaction_values_(std::exchange(other.redaction_values_, {})),
      limits_(other.limits_),
      child_(std::exchange(other.child_, std::nullopt)),
      stderr_reader_(std::exchange(other.stderr_reader_, std::nullopt)) {}

EngineProcess::~EngineProcess() {
    (void)stop_engine(*this);
    child_.reset();
    stderr_reader_.reset();
    redaction_values_.clear();
    // staged_ goes last: its directory stays only when a stop failed.
}

void EngineProcess::record_child(EngineChild child) {
    clear_child();
    child_ = std::move(child);
    // Should this helper die without stopping it, the next helper finds the engine by this record.
    // An engine that cannot be recorded runs all the same: only its stop after such a death is lost.
    (void)write_engine_record(staged_.session_dir(), child_->pid);
}

void EngineProcess::clear_child() {
    if (!child_) return;
    const auto exited = has_exited(*child_);
    if (!exited || !*exited) {
        (void)stop_engine(*this);
        return;
    }
    child_.reset();
}

std::optional<pid_t> EngineProcess::pid() const noexcept {
    if (!child_) return std::nullopt;
    return child_->pid;
}

std::expected<void, TunnelError> spawn_engine_stderr_reader(EngineProcess& process, TunnelStage stage) {
    if (!process.child_ || !process.child_->stderr_read) {
        return std::unexpected(TunnelError::of(TunnelFailureKind::engine, stage));
    }
    core::UniqueFd pipe = std::move(process.child_->stderr_read);
    RedactionValues copies = process.redaction_values_;
    auto slot = std::make_shared<EngineDiagnosticSlot>();
    std::promise<void> done;
    EngineProcess::Reader reader;
    reader.done = done.get_future();
    reader.slot = slot;
    try {
        reader.thread = std::thread([pipe = std::move(pipe), copies = std::move(copies), slot,
                                     done = std::move(done)]() mutable {
            try {
                read_engine_stderr(std::move(pipe), std::move(copies), std::move(slot), std::move(done));
            } catch (...) {
                // Nothing of the reader may end the helper; the receiver then sees a closed channel.
            }
        });
    } catch (const std::system_error& error) {
        return std::unexpected(engine_os_failure(error.code().value(), stage));
    }
    // A name helps reading a process listing; failing to set one changes nothing.
    (void)::pthread_setname_np(reader.thread.native_handle(), std::string{k_stderr_thread_name}.c_str());
    // A reader stored earlier (a run that exited without its diagnosis being collected) goes first,
    // its thread detached: assigning over a thread that is still joinable ends the process.
    process.stderr_reader_.reset();
    process.stderr_reader_ = std::move(reader);
    return {};
}

std::optional<protocol::EngineDiagnostic> collect_engine_stderr(EngineProcess& process) {
    if (!process.stderr_reader_) return std::nullopt;
    EngineProcess::Reader reader = std::move(*process.stderr_reader_);
    process.stderr_reader_.reset();
    // Ready when the reader finished (value) or went away without a word (a closed channel).
    if (reader.done.wait_for(process.limits_.collect_limit) == std::future_status::ready) {
        if (reader.thread.joinable()) reader.thread.join();
    }
    return snapshot_engine_diagnostic(*reader.slot);
}

std::optional<protocol::EngineDiagnostic> snapshot_engine_diagnostic(const EngineProcess& process) {
    if (!process.stderr_reader_) return std::nullopt;
    return snapshot_engine_diagnostic(*process.stderr_reader_->slot);
}

std::expected<void, TunnelError> engine_exit_status(EngineProcess& process) {
    if (!process.child_) return std::unexpected(TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_start));
    const auto exited = has_exited(*process.child_);
    if (!exited) return std::unexpected(engine_os_failure(exited.error(), TunnelStage::engine_start));
    if (!*exited) return {};
    const int status = *process.child_->wait_status;
    TunnelError error = TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_exit);
    if (WIFEXITED(status)) error.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    error.engine_diagnostic = collect_engine_stderr(process);
    return std::unexpected(std::move(error));
}

std::expected<void, int> kill_engine(int pidfd) {
    if (core::pidfd_send_signal(pidfd, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(errno);
    return {};
}

std::expected<void, TunnelError> stop_engine(EngineProcess& process) {
    const auto stopped = [&process] {
        process.child_.reset();
        (void)collect_engine_stderr(process);
        return std::expected<void, TunnelError>{};
    };
    if (!process.child_) return stopped();
    const auto failed = [&process] {
        // The engine may still run from the session directory: keep it.
        process.staged_.set_retain();
        return std::expected<void, TunnelError>{
            std::unexpected(TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_start))};
    };
    EngineChild& child = *process.child_;
    const auto exited = has_exited(child);
    if (!exited) return failed();
    if (*exited) return stopped();

    const core::UniqueFd pidfd{core::pidfd_open(child.pid)};
    if (!pidfd) return failed();
    if (core::pidfd_send_signal(pidfd.get(), SIGTERM) != 0 && errno != ESRCH) return failed();
    auto waited = core::wait_pidfd_exit(pidfd.get(), process.limits_.term_limit);
    if (!waited) return failed();
    if (*waited == core::PidfdWait::running) {
        if (!kill_engine(pidfd.get())) return failed();
        waited = core::wait_pidfd_exit(pidfd.get(), process.limits_.kill_limit);
        if (!waited || *waited == core::PidfdWait::running) return failed();
    }
    if (!reap_now(child)) return failed();
    return stopped();
}

}  // namespace korvelant::helper
