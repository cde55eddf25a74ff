/*
 * Holds the most useful startup diagnostic seen so far behind a mutex, so one thread can offer
 * candidates while another reads them. offer stores a candidate only when is_better_candidate
 * strictly prefers it. The ranking goes by fatality, then by how far into startup the failure
 * lies, then by having a native code, then by having a message. On a tie the earlier candidate
 * stays.
 */
#include "korvelant/helper/engine_diagnostics/diagnostics.hpp"

namespace korvelant::helper {

using protocol::StartupFailure;

// Later setup stages rank higher, and a value outside the listed cases falls through to 0.
int startup_failure_rank(StartupFailure failure) noexcept {
    switch (failure) {
        case StartupFailure::unknown_startup: return 0;
        case StartupFailure::wireguard: return 1;
        case StartupFailure::configure_interface: return 2;
        case StartupFailure::configure_address:
        case StartupFailure::configure_dns:
        case StartupFailure::configure_options:
        case StartupFailure::configure_routes: return 3;
        case StartupFailure::driver_load:
        case StartupFailure::create_adapter:
        case StartupFailure::start_session:
        case StartupFailure::bind_listener: return 4;
    }
    return 0;
}

bool is_better_candidate(const DiagnosticCandidate& candidate, const DiagnosticCandidate& stored) noexcept {
    // For example, a stored {fatal, wireguard} at rank 1 is replaced by {fatal, configure_dns} at
    // rank 3, but never by any non-fatal candidate.
    if (candidate.fatal != stored.fatal) return candidate.fatal;
    const int rank = startup_failure_rank(candidate.failure);
    const int stored_rank = startup_failure_rank(stored.failure);
    if (rank != stored_rank) return rank > stored_rank;
    if (candidate.native_code.has_value() != stored.native_code.has_value()) return candidate.native_code.has_value();
    return candidate.startup_message.has_value() && !stored.startup_message.has_value();
}

void EngineDiagnosticSlot::offer(DiagnosticCandidate candidate) {
    std::lock_guard lock{mutex_};
    if (!stored_ || is_better_candidate(candidate, *stored_)) stored_ = std::move(candidate);
}

std::optional<DiagnosticCandidate> EngineDiagnosticSlot::content() const {
    std::lock_guard lock{mutex_};
    // Returns a copy taken under the lock.
    return stored_;
}

std::optional<protocol::EngineDiagnostic> snapshot_engine_diagnostic(const EngineDiagnosticSlot& slot) {
    auto content = slot.content();
    if (!content) return std::nullopt;
    return protocol::EngineDiagnostic{content->failure, content->native_code, std::move(content->startup_message)};
}

}  // namespace korvelant::helper
