/*
 * Keeps at most one record of a client process that was sent SIGTERM for a restart, guarded by a
 * mutex. stop opens a pidfd, confirms the process identity, signals, stores the record, then waits
 * for exit with the lock released. exit_status polls the stored pidfd without blocking, and clear
 * drops the record so another stop can proceed. If an exception escapes while the lock is held,
 * stop, exit_status and clear fail with one fixed error from then on.
 */
#include "korvelant/runtime/platform/recovery_slot.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <unistd.h>

#include "korvelant/core/pidfd.hpp"

namespace korvelant::runtime {

namespace {

constexpr std::string_view k_unusable = "Discord recovery ownership is unavailable";

DiscordProcessError unusable_error() { return DiscordProcessError::stop_failed(std::string{k_unusable}); }

}  // namespace

// Holds the slot's mutex; an exception that leaves while the mutex is held marks the slot
// unusable for good, as its record may be half-changed.
class RecoverySlot::Guard {
public:
    // Counts the exceptions already in flight, so the destructor can tell whether a new one is
    // unwinding this scope.
    explicit Guard(RecoverySlot& slot) : slot_(slot), lock_(slot.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
        // Applies only while the lock is still held: an exception after unlock() leaves the slot
        // usable.
        if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) slot_.unusable_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    void unlock() { lock_.unlock(); }

private:
    RecoverySlot& slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};

std::expected<ExitObservation, DiscordProcessError> wait_pidfd_exit(int pidfd, std::chrono::nanoseconds duration) {
    const auto waited = core::wait_pidfd_exit(pidfd, duration);
    if (waited) return *waited == core::PidfdWait::exited ? ExitObservation::exited : ExitObservation::running;
    // An error value of 0 carries no OS code, so it gets a fixed message instead of
    // system_error_text.
    if (waited.error() == 0) return std::unexpected(DiscordProcessError::stop_failed("Could not observe Discord exit"));
    return std::unexpected(DiscordProcessError::stop_failed(system_error_text(waited.error())));
}

std::expected<StopOutcome, DiscordProcessError> RecoverySlot::stop(const DiscordProcess& process,
                                                                   std::chrono::nanoseconds wait,
                                                                   const CancelToken& token,
                                                                   const Reinspect& reinspect) {
    Guard guard{*this};
    if (unusable_) return std::unexpected(unusable_error());
    // One owned restart at a time: a second stop leaves the other process alone.
    if (record_) return StopOutcome::signalled;

    const int fd = core::pidfd_open(static_cast<pid_t>(process.pid));
    if (fd < 0) {
        const int error = errno;
        // ESRCH means the pid was gone before any descriptor existed, which counts as done rather
        // than as a failure.
        if (error == ESRCH) return StopOutcome::already_exited;
        if (error == ENOSYS) {
            return std::unexpected(
                DiscordProcessError::signalling_unavailable("pidfd_open syscall unsupported by kernel"));
        }
        return std::unexpected(DiscordProcessError::stop_failed(system_error_text(error)));
    }
    // The handle is shared so that the stored record and the wait below use the same descriptor.
    auto handle = std::make_shared<const ProcessHandle>(fd);

    // The descriptor was opened first, so a process that still passes the check is the one it
    // refers to.
    const auto again = reinspect(process.pid);
    if (!again || again->start_time != process.start_time) {
        return std::unexpected(DiscordProcessError::identity_changed());
    }
    // Cancellation is checked only after the identity is confirmed and before any signal, so a
    // cancelled stop never signals.
    if (token.is_cancelled()) return StopOutcome::cancelled;

    if (core::pidfd_send_signal(handle->fd(), SIGTERM) != 0) {
        const int error = errno;
        if (error == ESRCH) return StopOutcome::already_exited;
        return std::unexpected(DiscordProcessError::stop_failed(system_error_text(error)));
    }
    // The record is stored only after a successful signal. Every earlier return leaves the slot
    // empty, so a later stop can try again.
    record_ = Record{handle, token};
    // Never hold the lock across the wait: the status check must see the record meanwhile.
    guard.unlock();
    (void)wait_pidfd_exit(handle->fd(), wait);
    return StopOutcome::signalled;
}

std::expected<RecoveryStatus, DiscordProcessError> RecoverySlot::exit_status() {
    Guard guard{*this};
    if (unusable_) return std::unexpected(unusable_error());
    // With no record stored, a default-constructed status is returned.
    if (!record_) return RecoveryStatus{};
    const bool cancelled = record_->token.is_cancelled();
    // A zero duration only polls, so the mutex is never held across a blocking wait.
    const auto observed = wait_pidfd_exit(record_->process->fd(), std::chrono::nanoseconds::zero());
    if (!observed) return std::unexpected(observed.error());
    return RecoveryStatus{*observed == ExitObservation::exited ? RecoveryState::exited : RecoveryState::running,
                          cancelled};
}

std::expected<void, DiscordProcessError> RecoverySlot::clear() {
    Guard guard{*this};
    if (unusable_) return std::unexpected(unusable_error());
    record_.reset();
    return {};
}

void RecoverySlot::with_lock_for_test(const std::function<void(std::optional<Record>&)>& body) {
    Guard guard{*this};
    body(record_);
}

}  // namespace korvelant::runtime
