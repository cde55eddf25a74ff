#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "korvelant/core/unique_fd.hpp"
#include "korvelant/runtime/cancel_token.hpp"
#include "korvelant/runtime/platform/desktop_platform.hpp"

namespace korvelant::runtime {

// Owns one process descriptor; closed when the last shared holder lets go.
class ProcessHandle {
public:
    explicit ProcessHandle(int fd) noexcept : fd_(fd) {}
    int fd() const noexcept { return fd_.get(); }

private:
    core::UniqueFd fd_;
};

enum class ExitObservation : bool { running, exited };

// Polls a process descriptor until it reports the exit or the duration has passed.
std::expected<ExitObservation, DiscordProcessError> wait_pidfd_exit(int pidfd, std::chrono::nanoseconds duration);

// The record of a Discord restart begun by the program, kept until the controller clears it. A
// holder that fails while holding the lock leaves the slot unusable for good.
class RecoverySlot {
public:
    struct Record {
        std::shared_ptr<const ProcessHandle> process;
        CancelToken token;
    };

    // Identity check of the pid behind a freshly opened descriptor; nothing when it is no longer
    // the same Discord process.
    using Reinspect = std::function<std::optional<DiscordProcess>(std::uint32_t pid)>;

    std::expected<StopOutcome, DiscordProcessError> stop(const DiscordProcess& process,
                                                         std::chrono::nanoseconds wait,
                                                         const CancelToken& token,
                                                         const Reinspect& reinspect);
    std::expected<RecoveryStatus, DiscordProcessError> exit_status();
    std::expected<void, DiscordProcessError> clear();

    // Runs `body` under the slot's lock; when an exception leaves it the slot becomes unusable.
    // Public so that the unusable state can be reached by tests.
    void with_lock_for_test(const std::function<void(std::optional<Record>&)>& body);

private:
    class Guard;
    std::mutex mutex_;
    bool unusable_ = false;
    std::optional<Record> record_;
};

}  // namespace korvelant::runtime
