#include <unistd.h>

#include <array>
#include <cerrno>

#include "korvelant/helper/engine_diagnostics/diagnostics.hpp"

namespace korvelant::helper {

namespace {

// The line being gathered; a line past its limit is dropped whole, up to its line feed, rather than
// growing the buffer.
class LineSplitter {
public:
    LineSplitter(EngineDiagnosticSlot& slot, std::span<const core::SecretString> values) : slot_(slot), values_(values) {
        line_.reserve(k_stderr_line_bytes);
    }
    ~LineSplitter() { core::secure_wipe(line_.data(), line_.capacity()); }
    LineSplitter(const LineSplitter&) = delete;
    LineSplitter& operator=(const LineSplitter&) = delete;

    void feed(std::span<const char> chunk) {
        for (const char c : chunk) {
            if (c == '\n') {
                if (!discarding_) classify_engine_error(std::string_view{line_.data(), line_.size()}, slot_, values_);
                clear();
                discarding_ = false;
            } else if (discarding_) {
                continue;
            } else if (line_.size() == k_stderr_line_bytes) {
                clear();
                discarding_ = true;
            } else {
                line_.push_back(c);
            }
        }
    }

    // End of stream: what follows the last line feed is a line too.
    void finish() {
        if (!discarding_ && !line_.empty()) classify_engine_error(std::string_view{line_.data(), line_.size()}, slot_, values_);
        clear();
    }

private:
    void clear() noexcept {
        core::secure_wipe(line_.data(), line_.size());
        line_.clear();
    }

    EngineDiagnosticSlot& slot_;
    std::span<const core::SecretString> values_;
    std::vector<char, core::ZeroingAllocator<char>> line_;
    bool discarding_ = false;
};

}  // namespace

void read_engine_stderr(core::UniqueFd pipe, RedactionValues redaction_values,
                        std::shared_ptr<EngineDiagnosticSlot> slot, std::promise<void> done) {
    {
        LineSplitter lines{*slot, redaction_values};
        std::array<char, k_stderr_chunk_bytes> chunk{};
        for (;;) {
            const ssize_t n = ::read(pipe.get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            // Any other read error ends the stream as its end does.
            if (n <= 0) break;
            lines.feed(std::span<const char>{chunk.data(), static_cast<std::size_t>(n)});
            core::secure_wipe(chunk.data(), chunk.size());
        }
        lines.finish();
        core::secure_wipe(chunk.data(), chunk.size());
    }
    pipe.reset();
    // After the last candidate is stored: whoever receives this reads the final content.
    done.set_value();
    slot.reset();
    redaction_values.clear();
}

}  // namespace korvelant::helper
