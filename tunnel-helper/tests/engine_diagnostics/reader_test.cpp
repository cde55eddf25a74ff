/*
 * Runs read_engine_stderr over a real pipe fed by a writer thread. The tests check that lines
 * split across writes are joined, that a line longer than k_stderr_line_bytes is dropped whole,
 * and that an unterminated last line is still classified. They also check that the reader fulfils
 * its promise and releases the slot before it returns.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "korvelant/helper/engine_diagnostics/diagnostics.hpp"

namespace korvelant::helper {
namespace {

using protocol::StartupFailure;

// Feeds the pieces through a real pipe, one write each, and runs the reader to the pipe's end.
std::optional<DiagnosticCandidate> read_pieces(const std::vector<std::string>& pieces) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    core::UniqueFd read_end{fds[0]};
    core::UniqueFd write_end{fds[1]};
    // The lambda owns write_end, so the write side closes when the thread finishes and the reader
    // sees end of file; kept here, it would leave the reader blocked forever.
    std::thread writer([&pieces, fd = std::move(write_end)] {
        for (const auto& piece : pieces) {
            std::string_view rest = piece;
            while (!rest.empty()) {
                const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
                if (n <= 0) return;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        }
    });
    auto slot = std::make_shared<EngineDiagnosticSlot>();
    std::promise<void> done;
    auto finished = done.get_future();
    RedactionValues values;
    values.emplace_back("hunter2-probe-pw");
    // Runs on this thread until end of file. The zero-wait check below shows the promise is
    // fulfilled by the time it returns.
    read_engine_stderr(std::move(read_end), std::move(values), slot, std::move(done));
    writer.join();
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(slot.use_count(), 1) << "the reader keeps no reference to the slot";
    return slot->content();
}

TEST(EngineStderrReader, JoinsLinesSplitAcrossReads) {
    // The fatal line spans all three writes, and the noise lines around it do not displace it. The
    // result shows the secret redacted and 5 taken from the rejoined "(os error 5)".
    const auto candidate = read_pieces({"noise\nFATAL[0000] start ser", "vice: create adapter hunter2-probe-pw (os err",
                                        "or 5)\nlater noise\n"});
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->failure, StartupFailure::create_adapter);
    EXPECT_TRUE(candidate->fatal);
    EXPECT_EQ(candidate->native_code, 5U);
    ASSERT_TRUE(candidate->startup_message);
    EXPECT_EQ(candidate->startup_message->text(), "FATAL[0000] start service: create adapter [REDACTED] (os error 5)");
}

TEST(EngineStderrReader, DropsOverlongLinesWhole) {
    const std::string head = "FATAL start service: create adapter ";
    // This line is one byte over the limit and is split at byte 5000 across two writes. It is
    // dropped whole, so only the later non-fatal bind line reaches the slot.
    const std::string too_long = head + std::string(k_stderr_line_bytes + 1 - head.size(), 'x');
    const auto dropped = read_pieces({too_long.substr(0, 5000), too_long.substr(5000) + "\nerror: listen tcp: bind: in use\n"});
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->failure, StartupFailure::bind_listener);
    EXPECT_FALSE(dropped->fatal);

    // A line of exactly k_stderr_line_bytes is kept, and its message is then capped at
    // k_max_bytes.
    const std::string longest = head + std::string(k_stderr_line_bytes - head.size(), 'x');
    const auto kept = read_pieces({longest + "\n"});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->failure, StartupFailure::create_adapter);
    ASSERT_TRUE(kept->startup_message);
    EXPECT_EQ(kept->startup_message->text().size(), protocol::RedactedEngineMessage::k_max_bytes);
}

TEST(EngineStderrReader, ClassifiesTheUnterminatedLastLine) {
    const auto candidate = read_pieces({"\n\nerror: start wireguard: refused"});
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->failure, StartupFailure::wireguard);
    // No input gives no candidate. An overlong tail with no newline is dropped even though it ends
    // in "fatal".
    EXPECT_FALSE(read_pieces({}));
    EXPECT_FALSE(read_pieces({std::string(k_stderr_line_bytes + 10, 'x') + "fatal"}));
}

}  // namespace
}  // namespace korvelant::helper
