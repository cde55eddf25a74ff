#include "korvelant/core/fd_io.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <cerrno>
#include <string>
#include <thread>

#include "korvelant/core/unique_fd.hpp"

namespace korvelant::core {
namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
    return {UniqueFd{fds[0]}, UniqueFd{fds[1]}};
}

TEST(ReadAtMost, FillsAcrossShortReadsAndStopsAtTheEnd) {
    // Three writes arrive as three short reads; the span is filled across them.
    Pipe p = make_pipe();
    ASSERT_TRUE(write_all(p.write.get(), "abc"));
    ASSERT_TRUE(write_all(p.write.get(), "def"));
    ASSERT_TRUE(write_all(p.write.get(), "gh"));
    p.write.reset();
    std::uint8_t buffer[6] = {};
    EXPECT_EQ(read_at_most(p.read.get(), buffer), 6U);
    EXPECT_EQ(as_text(buffer), "abcdef");
    EXPECT_EQ(read_at_most(p.read.get(), buffer), 2U);
    EXPECT_EQ(read_at_most(p.read.get(), buffer), 0U);

    EXPECT_EQ(read_at_most(-1, buffer).error(), EBADF);
}

TEST(ReadAtMost, GrowsTheBufferUpToTheLimitOnly) {
    const std::string text(10000, 'k');
    struct Case {
        std::size_t limit;
        std::size_t size;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{4096, 4096}, Case{9999, 9999}, Case{10000, 10000},
                         Case{10001, 10000}, Case{1 << 20, 10000}}) {
        SCOPED_TRACE(c.limit);
        Pipe p = make_pipe();
        ASSERT_TRUE(write_all(p.write.get(), text));
        p.write.reset();
        const auto read = read_at_most(p.read.get(), c.limit);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->view(), std::string_view{text}.substr(0, c.size));
    }
    EXPECT_EQ(read_at_most(-1, std::size_t{10}).error(), EBADF);
}

TEST(WriteAll, WritesEverythingOrAnswersTheError) {
    // More than a pipe holds at once: the writer goes on after each short write.
    Pipe p = make_pipe();
    const std::string text(1 << 20, 'w');
    std::thread writer([&] {
        EXPECT_TRUE(write_all(p.write.get(), text));
        p.write.reset();
    });
    const auto read = read_at_most(p.read.get(), text.size() + 1);
    writer.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), text.size());

    EXPECT_EQ(write_all(-1, "x").error(), EBADF);
    Pipe closed = make_pipe();
    closed.read.reset();
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write_all(closed.write.get(), "x").error(), EPIPE);
    ::signal(SIGPIPE, previous);
}

void on_signal(int) {}

// A read that a signal interrupts goes on by default and gives up with EINTR when asked to.
TEST(ReadAtMost, RetriesOrFailsOnAnInterruption) {
    struct sigaction action {};
    action.sa_handler = on_signal;  // no SA_RESTART: the blocked read ends with EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);

    for (const OnInterrupt mode : {OnInterrupt::retry, OnInterrupt::fail}) {
        Pipe p = make_pipe();
        std::atomic<bool> done = false;
        std::expected<std::size_t, int> outcome;
        std::uint8_t buffer[1] = {};
        std::thread reader([&] {
            outcome = read_at_most(p.read.get(), buffer, mode);
            done = true;
        });
        // Signal the blocked reader: one that gives up ends here; one that retries only ends once
        // data comes. The bound only keeps a wrong reader from hanging the test.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{30};
        const int signals = mode == OnInterrupt::retry ? 1000 : std::numeric_limits<int>::max();
        for (int i = 0; i < signals && !done && std::chrono::steady_clock::now() < give_up; ++i) {
            ::pthread_kill(reader.native_handle(), SIGUSR1);
            std::this_thread::yield();
        }
        EXPECT_EQ(done, mode == OnInterrupt::fail);
        ASSERT_TRUE(write_all(p.write.get(), "x"));
        reader.join();
        if (mode == OnInterrupt::retry) {
            EXPECT_EQ(outcome, 1U);
        } else {
            EXPECT_EQ(outcome, std::unexpected(EINTR));
        }
    }
    ::signal(SIGUSR1, SIG_DFL);
}

}  // namespace
}  // namespace korvelant::core
