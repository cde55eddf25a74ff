#pragma once

// What the engine's standard error says about a failed start. The engine reports start-up errors
// only as text lines; one reader thread per engine run splits its error output into lines, each
// line is classified, given the operating-system error number it names, and cut down to a short
// message with every secret and path removed, and the most telling candidate of the run is kept in
// a slot that the engine process reads when the engine fails.

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvelant/core/secret.hpp"
#include "korvelant/core/unique_fd.hpp"
#include "korvelant/helper/engine/engine_config.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::helper {

inline constexpr std::size_t k_stderr_chunk_bytes = 1024;
inline constexpr std::size_t k_stderr_line_bytes = 8192;

struct DiagnosticCandidate {
    std::optional<protocol::RedactedEngineMessage> startup_message;
    std::optional<std::uint32_t> native_code;
    protocol::StartupFailure failure = protocol::StartupFailure::unknown_startup;
    // The line spoke of a fatal error or of starting the service; only ranks candidates.
    bool fatal = false;

    bool operator==(const DiagnosticCandidate&) const = default;
};

// How telling a failure class is when two candidates compare: 0 (unknown) to 4.
int startup_failure_rank(protocol::StartupFailure failure) noexcept;

// True when `candidate` should replace `stored`: fatal first, then the higher rank, then a native
// code, then a message; a tie keeps the stored one.
bool is_better_candidate(const DiagnosticCandidate& candidate, const DiagnosticCandidate& stored) noexcept;

// The best candidate of one engine run, shared between the reader thread and the engine process.
class EngineDiagnosticSlot {
public:
    // Stores the candidate when the slot is empty or the candidate is better.
    void offer(DiagnosticCandidate candidate);
    std::optional<DiagnosticCandidate> content() const;

private:
    mutable std::mutex mutex_;
    std::optional<DiagnosticCandidate> stored_;
};

// A copy of the slot's content as the record the failure carries; the slot keeps it.
std::optional<protocol::EngineDiagnostic> snapshot_engine_diagnostic(const EngineDiagnosticSlot& slot);

// The operating-system or Windows error number a line names, searched on the line's lower-cased
// form: "code 0x" and the other hexadecimal prefixes with exactly eight digits, then "os error "
// and the other decimal prefixes with up to ten digits that fit 32 bits, each standing as a word of
// its own; then, for a listener's line, the Windows socket error texts.
std::optional<std::uint32_t> find_native_code(std::string_view lowered, bool listener);

// The line as a message fit to leave the helper: terminal escapes removed, control characters
// dropped, every redaction value replaced by "[REDACTED]", everything from the first path on
// replaced by "[PATH REDACTED]", cut to 512 bytes on a character boundary. Nothing for a line that
// is not UTF-8, names a secret by a keyword, or is left blank.
std::optional<protocol::RedactedEngineMessage> sanitize_engine_message(std::string_view line,
                                                                       std::span<const core::SecretString> redaction_values);

// The candidate one line of the engine's error output gives, if any.
std::optional<DiagnosticCandidate> classify_engine_line(std::string_view line,
                                                        std::span<const core::SecretString> redaction_values);

// Classifies one line (without its line feed) and offers its candidate to the slot.
void classify_engine_error(std::string_view line, EngineDiagnosticSlot& slot,
                           std::span<const core::SecretString> redaction_values);

// The reader thread's body, with its own copy of the redaction values (key_material_from_bytes):
// reads the pipe to its end, classifies every line of at most 8192 bytes
// (longer ones are dropped whole), then closes the pipe, fulfils `done` and wipes its copies of the
// redaction values. A receiver that got `done` therefore sees the run's final slot content.
void read_engine_stderr(core::UniqueFd pipe, RedactionValues redaction_values,
                        std::shared_ptr<EngineDiagnosticSlot> slot, std::promise<void> done);

}  // namespace korvelant::helper
