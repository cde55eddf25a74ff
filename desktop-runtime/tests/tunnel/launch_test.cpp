/*
 * Tests for checking the network helper's path and for launching it through an elevation program,
 * using a fake pkexec that records its arguments, working directory, open descriptors, blocked
 * signals and environment. The path check accepts only an absolute path to a regular file with the
 * helper's exact name, one that its owner may run and that no group or other user may write. A
 * launch starts the exact command line, passes on the working directory and the environment, does
 * not pass on descriptors or a blocked signal mask, and waits for the child on a named thread.
 * Each refusal comes back as the same permission error, and nothing is started.
 */
#include "korvelant/runtime/tunnel/helper_launch.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <csignal>

#include "tunnel/tunnel_fixture.hpp"

extern char** environ;

// As user 65534 (as_nobody.cpp), with a fake pkexec that records how it was started.

namespace korvelant::runtime {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using protocol::TunnelError;
using protocol::TunnelFailureKind;

// Every refusal in these tests, whether from the path check or from a launch, is expected to be
// this one error value.
const TunnelError k_refused = TunnelError::of(TunnelFailureKind::permission);

TEST(CheckHelperPath, AcceptsOnlyTheShippedHelperAsItIsInstalled) {
    const testing::TempDir bin{0755};
    const fs::path helper = bin / "korvelant-network-helper";
    const struct {
        std::string_view name;
        std::function<fs::path()> arrange;
        bool accepted;
    } rows[] = {
        {"mode 0755", [&] { testing::write_file(helper, "x", 0755); return helper; }, true},
        {"mode 0700", [&] { testing::write_file(helper, "x", 0700); return helper; }, true},
        {"mode 0775: the group may change it", [&] { testing::write_file(helper, "x", 0775); return helper; }, false},
        {"mode 0757: anyone may change it", [&] { testing::write_file(helper, "x", 0757); return helper; }, false},
        {"mode 0644: nobody may run it", [&] { testing::write_file(helper, "x", 0644); return helper; }, false},
        {"a link to a valid helper",
         [&] {
             // Even though the target is a valid helper, a link in the helper's place is refused.
             testing::write_file(bin / "real", "x", 0755);
             fs::create_symlink(bin / "real", helper);
             return helper;
         },
         false},
        {"a directory", [&] { fs::create_directory(helper); return helper; }, false},
        {"absent", [&] { return helper; }, false},
        {"another name", [&] { testing::write_file(bin / "korvelant-network-helper.bak", "x", 0755); return bin / "korvelant-network-helper.bak"; }, false},
        {"a relative path", [&] { testing::write_file(helper, "x", 0755); return fs::path{"korvelant-network-helper"}; }, false},
        {"an empty path", [&] { return fs::path{}; }, false},
        {"a trailing separator", [&] { testing::write_file(helper, "x", 0755); return fs::path{helper.string() + "/"}; }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ignored;
        // Clears what the previous row made, so that each row arranges the helper path from
        // scratch.
        fs::remove_all(helper, ignored);
        const fs::path path = row.arrange();
        const auto checked = check_helper_path(path);
        EXPECT_EQ(checked.has_value(), row.accepted);
        if (!checked) {
            EXPECT_EQ(checked.error(), k_refused);
        }
    }
}

// This process's environment as the fake pkexec records it: sorted by name.
std::vector<std::string> environment_lines() {
    // Split at the first '=', so a value that itself contains '=' stays whole.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text{*entry};
        const auto equals = text.find('=');
        pairs.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    // Sorted by name, as the fake pkexec writes its "env=" lines, so the two lists can be compared
    // line by line.
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::string> lines;
    for (const auto& [name, value] : pairs) lines.push_back("env=" + name + "=" + value);
    return lines;
}

// Splits the fake pkexec's record into its lines, without the newlines.
std::vector<std::string> record_lines(const std::string& record) {
    std::vector<std::string> lines;
    std::istringstream in{record};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Reads the name of each of this process's threads from /proc and drops the trailing newline that
// the kernel adds.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name = testing::read_file(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    return names;
}

TEST(LaunchHelperTask, StartsExactlyTheCommandWithACleanChildAndWaitsForItOnANamedThread) {
    const testing::TempDir bin{0755};
    const testing::TempDir work;
    const testing::TempDir state;
    testing::FakeElevation elevation{state.path()};
    // Holds the fake pkexec running until release(), so the waiting thread can be seen while the
    // child is still alive.
    elevation.hold(state.path());
    const fs::path helper = bin / "korvelant-network-helper";
    testing::write_file(helper, "x", 0755);
    const fs::path request = work / "korvelant-request-x" / "request.json";

    // What the child must not inherit: a descriptor without close-on-exec, a blocked signal.
    testing::set_or_fail("KORVELANT_TEST_MARK", "inherited");
    // Opened without O_CLOEXEC, so only the launch's own cleanup keeps it out of the child; the
    // expected "fds=0,1,2" proves it does.
    const core::UniqueFd leaky{::open("/dev/null", O_RDONLY)};
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
    const fs::path cwd = fs::current_path();
    // The child is expected to record this directory as its cwd, so the working directory is
    // passed on as it stands.
    fs::current_path(work.path());
    const auto launched = launch_helper_task(elevation.program().string(), helper, request, core::CancelFlag{});
    fs::current_path(cwd);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(launched.has_value());

    testing::run([&]() -> asio::awaitable<void> {
        // The fake pkexec reports a launch carrying the request path, which proves it actually
        // started.
        EXPECT_EQ(co_await elevation.next_launch(), request.string());
    });
    // The child still runs: its waiting thread is there, named within the 15 bytes a name holds.
    const auto names = thread_names();
    // A thread name holds at most 15 bytes, so the waiting thread's full name shows up cut short
    // as "korvelant-permi".
    EXPECT_NE(std::find(names.begin(), names.end(), "korvelant-permi"), names.end());
    // Let go, the run ends, wherever it was: no test may leave it waiting behind.
    elevation.release();
    // Waits up to the fixture's limit for the fake's run to end; a run still going would outlive
    // this test.
    EXPECT_TRUE(elevation.runs_ended(testing::k_process_end_limit)) << "the fake pkexec still ran after its release";

    // argv is exactly the elevation program, the helper, "--request-file" and the request path,
    // with nothing added in between.
    std::vector<std::string> expected{
        R"(argv=[")" + elevation.program().string() + R"(", ")" + helper.string() + R"(", "--request-file", ")" +
            request.string() + R"("])",
        "cwd=" + work.path().string(),
        "fds=0,1,2",
        "sigblk=0000000000000000",
    };
    // The environment is passed on whole, including the KORVELANT_TEST_MARK variable set above.
    for (auto& line : environment_lines()) expected.push_back(std::move(line));
    EXPECT_EQ(record_lines(elevation.record()), expected);
    ::unsetenv("KORVELANT_TEST_MARK");
}

TEST(LaunchHelperTask, StartsNothingWhenRefused) {
    const testing::TempDir bin{0755};
    const testing::TempDir state;
    const testing::FakeElevation elevation{state.path()};
    const fs::path helper = bin / "korvelant-network-helper";
    testing::write_file(helper, "x", 0755);
    const fs::path request = state / "request.json";
    core::CancelFlag abandoned;
    // A flag that is already cancelled stands for a start that gave up before the launch.
    abandoned.cancel();
    const struct {
        std::string_view name;
        std::string program;
        fs::path helper;
        fs::path request;
        core::CancelFlag flag;
    } rows[] = {
        {"a relative request path", elevation.program().string(), helper, "request.json", {}},
        {"an empty request path", elevation.program().string(), helper, "", {}},
        {"a helper that is missing", elevation.program().string(), bin / "absent" / "korvelant-network-helper", request, {}},
        {"a start that gave up", elevation.program().string(), helper, request, abandoned},
        {"no elevation program", (state / "pkexec").string(), helper, request, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(launch_helper_task(row.program, row.helper, row.request, row.flag), std::unexpected(k_refused));
    }
    // Not one of the refusals reached the fake elevation program.
    EXPECT_FALSE(elevation.ran());
}

}  // namespace
}  // namespace korvelant::runtime
