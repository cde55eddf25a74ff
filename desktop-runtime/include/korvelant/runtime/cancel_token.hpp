#pragma once

#include <atomic>
#include <memory>

namespace korvelant::runtime {

// The controller's shared cancellation flag. Copies share one flag; once set it stays set, and a
// token is never reset, only replaced by a fresh one. Reading and setting need no lock.
class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void cancel() const noexcept { flag_->exchange(true, std::memory_order_acq_rel); }
    bool is_cancelled() const noexcept { return flag_->load(std::memory_order_acquire); }

    // True when both copies share one flag.
    bool same_as(const CancelToken& other) const noexcept { return flag_ == other.flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace korvelant::runtime
