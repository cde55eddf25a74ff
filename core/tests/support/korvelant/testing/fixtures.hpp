#pragma once

// Shared pieces of the tests that use real files and processes: a private temporary directory,
// whole-file writes and reads, a step run in a child process as an unprivileged user, and the wait
// for a process the test cannot reap itself.
//
// Failures to set up throw std::system_error, which GoogleTest reports as a failed test; nothing
// here aborts the test program.

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/pidfd.hpp"
#include "korvelant/core/proc_stat.hpp"
#include "korvelant/core/unique_fd.hpp"

namespace korvelant::testing {

namespace fs = std::filesystem;

// The unprivileged user and group of the permission tests.
inline constexpr uid_t k_nobody = 65534;

inline bool is_root() { return ::geteuid() == 0; }

[[noreturn]] inline void setup_failed(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A fresh directory under the system's temporary directory (mode 0700 unless asked otherwise),
// removed with everything in it when the owner goes out of scope, which a failed ASSERT_* also
// does. Directories a test left without permissions get them back first, so removal never stops
// half-way.
class TempDir {
public:
    explicit TempDir(mode_t mode = 0700) {
        std::string pattern = (fs::temp_directory_path() / "korvelant-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) setup_failed(errno, "mkdtemp " + pattern);
        path_ = pattern;
        if (::chmod(path_.c_str(), mode) != 0) setup_failed(errno, "chmod " + pattern);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        ::chmod(path_.c_str(), 0700);
        for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        }
        fs::remove_all(path_, ec);
    }

    const fs::path& path() const noexcept { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

// Replaces `path` with exactly `bytes` and gives it exactly `mode` (whatever the umask).
inline void write_file(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    const core::UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
    if (!fd) setup_failed(errno, "open " + path.string());
    if (auto wrote = core::write_all(fd.get(), bytes); !wrote) setup_failed(wrote.error(), "write " + path.string());
    if (::fchmod(fd.get(), mode) != 0) setup_failed(errno, "chmod " + path.string());
}
inline void write_file(const fs::path& path, std::string_view text, mode_t mode) {
    write_file(path, core::as_bytes(text), mode);
}

// The whole file, or empty text when it cannot be read (a test compares it with what it expects
// either way).
inline std::string read_file(const fs::path& path) {
    const core::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (!fd) return {};
    auto text = core::read_at_most(fd.get(), std::size_t{1} << 30);
    if (!text) return {};
    return std::string{text->view()};
}

namespace detail {

inline std::string run_in_fork(const std::function<std::string()>& step, const std::function<bool()>& as_root_first,
                               bool drop_to_nobody) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    core::UniqueFd from_child{fds[0]};
    core::UniqueFd to_parent{fds[1]};
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        from_child.reset();
        std::string out;
        // Whatever the step throws ends here: unwound further, the child would go on running the
        // rest of the test program beside its parent.
        try {
            if (as_root_first && !as_root_first()) {
                out = "root preparation failed";
            } else if (drop_to_nobody && is_root() &&
                       (::setgroups(0, nullptr) != 0 || ::setresgid(k_nobody, k_nobody, k_nobody) != 0 ||
                        ::setresuid(k_nobody, k_nobody, k_nobody) != 0)) {
                out = "drop failed";
            } else {
                out = step();
            }
        } catch (const std::exception& error) {
            out = std::string{"the step threw: "} + error.what();
        } catch (...) {
            out = "the step threw";
        }
        static_cast<void>(core::write_all(to_parent.get(), out));
        ::_exit(0);
    }
    to_parent.reset();
    auto text = core::read_at_most(from_child.get(), std::size_t{1} << 20);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!text) return "read failed";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child did not finish";
    return std::string{text->view()};
}

}  // namespace detail

// Runs `step` in a forked child and answers the text it returns. Before the step the child runs
// `as_root_first` with this process's rights (mounts, namespaces) and then, when this process is
// root, becomes user and group 65534, so that permissions apply to it as to a user: root ignores
// them.
inline std::string run_as_nobody(const std::function<std::string()>& step,
                                 const std::function<bool()>& as_root_first = {}) {
    return detail::run_in_fork(step, as_root_first, true);
}

// Runs `step` in a forked child with this process's rights (for limits that must not touch the
// test program itself) and answers the text it returns.
inline std::string run_in_child(const std::function<std::string()>& step) {
    return detail::run_in_fork(step, {}, false);
}

// Polls `done` every 10 ms for at most `limit`: a wait for another process to get ready, never an
// assertion on time.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The start time (clock ticks after boot) of process `pid` as /proc shows it now, or none once the
// process is gone.
inline std::optional<std::uint64_t> process_start_time(pid_t pid) {
    const core::UniqueFd fd{::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) return std::nullopt;
    auto text = core::read_at_most(fd.get(), 4096);
    if (!text) return std::nullopt;
    const auto stat = core::parse_proc_stat(text->view());
    if (!stat) return std::nullopt;
    return stat->start_time;
}

// How long a process that should end at once may take to end: a bound on a hang, not a measure, so
// it is generous for a loaded machine.
inline constexpr std::chrono::seconds k_process_end_limit{60};

// A process a test started but cannot wait for with waitpid (a thread of the code under test reaps
// it, or it was started detached), named by its pid and start time, which together name no later
// process. The descriptor is taken before the start time is compared, so once they match the
// watch follows this process and no other, even after its pid is reused.
class ProcessWatch {
public:
    ProcessWatch(pid_t pid, std::uint64_t start_time) : pidfd_(core::pidfd_open(pid)) {
        if (!pidfd_) {
            if (errno != ESRCH) setup_failed(errno, "pidfd_open " + std::to_string(pid));
            return;
        }
        if (process_start_time(pid) != start_time) pidfd_.reset();  // gone, and its pid taken again
    }

    // True once the process has ended (at once when it had ended before the watch), waiting at
    // most `limit`: a bound on a hang, not a measure.
    bool ended_within(std::chrono::nanoseconds limit) const {
        if (!pidfd_) return true;
        const auto waited = core::wait_pidfd_exit(pidfd_.get(), limit);
        return waited && *waited == core::PidfdWait::exited;
    }
    // For a test that gives up on it: nothing may stay behind.
    void kill() const {
        if (pidfd_) static_cast<void>(core::pidfd_send_signal(pidfd_.get(), SIGKILL));
    }

private:
    core::UniqueFd pidfd_;
};

// True when loopback is the only network interface: the test runs in a network namespace of its own
// (scripts/with-netns) and may change it.
inline bool only_loopback_interfaces() {
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) return false;
    bool only_loopback = true;
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
        if (std::string_view{n->if_name} != "lo") only_loopback = false;
    }
    ::if_freenameindex(names);
    return only_loopback;
}

}  // namespace korvelant::testing
