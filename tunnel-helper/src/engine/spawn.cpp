#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korvelant/core/fatal.hpp"
#include "korvelant/helper/engine/process.hpp"

namespace korvelant::helper {

namespace {

// A descriptor above 2, close-on-exec: the child's dup2 onto 0-2 must never meet one of its own
// sources there, which can happen when the helper was started with a standard stream closed.
core::UniqueFd above_standard(core::UniqueFd fd) {
    if (!fd || fd.get() > 2) return fd;
    return core::UniqueFd{::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3)};
}

struct Pipe {
    core::UniqueFd read;
    core::UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    Pipe pipe{above_standard(core::UniqueFd{fds[0]}), above_standard(core::UniqueFd{fds[1]})};
    if (!pipe.read || !pipe.write) return std::unexpected(EMFILE);
    return pipe;
}

// Everything the child needs, built before fork: after fork only async-signal-safe calls run.
struct ChildPlan {
    std::vector<char*> argv;
    char* const* envp;
    const char* program;
    const char* working_directory;
    int image;
    pid_t parent;
    int null_device;
    int stderr_write;
    int status_write;
};

[[noreturn]] void report_and_exit(int status_write, int error) noexcept {
    const int value = error;
    // The parent reads exactly these 4 bytes, or end of file when exec succeeded.
    [[maybe_unused]] const ssize_t ignored = ::write(status_write, &value, sizeof value);
    ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
    if (::dup2(plan.null_device, STDIN_FILENO) < 0 || ::dup2(plan.null_device, STDOUT_FILENO) < 0 ||
        ::dup2(plan.stderr_write, STDERR_FILENO) < 0) {
        report_and_exit(plan.status_write, errno);
    }
    // Only 0-2 may reach the engine; closing outright would shut the status pipe before exec too.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) report_and_exit(plan.status_write, errno);
    // Ignored signals survive exec, and the helper ignores SIGPIPE; caught ones must not run here.
    // The mask, all blocked by the fork, is emptied only after.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &dfl, nullptr);
    }
    sigset_t empty;
    ::sigemptyset(&empty);
    if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) report_and_exit(plan.status_write, errno);
    if (::chdir(plan.working_directory) != 0) report_and_exit(plan.status_write, errno);
    if (const int error = set_parent_death_signal(plan.parent); error != 0) report_and_exit(plan.status_write, error);
    if (plan.image >= 0) {
        ::syscall(SYS_execveat, plan.image, "", plan.argv.data(), plan.envp, AT_EMPTY_PATH);
    } else {
        ::execve(plan.program, plan.argv.data(), plan.envp);
    }
    report_and_exit(plan.status_write, errno);
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

EngineCommand engine_command(const StagedEngine& staged, std::string_view mode) {
    return EngineCommand{staged.engine_path(),
                         {std::string{mode}, "-c", staged.config_path()},
                         staged.session_dir(),
                         staged.engine_image(),
                         ::getpid()};
}

int set_parent_death_signal(pid_t recorded_parent) noexcept {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return errno;
    // The helper died before the request took effect: nobody would stop this engine.
    if (::getppid() != recorded_parent) ::_exit(k_orphaned_exit_status);
    return 0;
}

std::expected<EngineChild, int> start_engine_process(const EngineCommand& command) {
    if (::syscall(SYS_gettid) != ::getpid()) core::fatal("the engine must be started from the main thread");
    for (const auto* text : {&command.program, &command.working_directory}) {
        if (text->find('\0') != std::string::npos) return std::unexpected(EINVAL);
    }
    const core::UniqueFd null_device = above_standard(core::UniqueFd{::open("/dev/null", O_RDWR | O_CLOEXEC)});
    if (!null_device) return std::unexpected(errno);
    auto stderr_pipe = make_pipe();
    if (!stderr_pipe) return std::unexpected(stderr_pipe.error());
    auto status_pipe = make_pipe();
    if (!status_pipe) return std::unexpected(status_pipe.error());
    core::UniqueFd image;
    if (command.image_fd >= 0) {
        image.reset(::fcntl(command.image_fd, F_DUPFD_CLOEXEC, 3));
        if (!image) return std::unexpected(errno);
    }

    std::vector<std::string> words;
    words.reserve(command.arguments.size() + 1);
    words.push_back(command.program);
    words.insert(words.end(), command.arguments.begin(), command.arguments.end());
    ChildPlan plan{};
    for (auto& word : words) plan.argv.push_back(word.data());
    plan.argv.push_back(nullptr);
    static char* const empty_environment[] = {nullptr};
    plan.envp = empty_environment;
    plan.program = command.program.c_str();
    plan.working_directory = command.working_directory.c_str();
    plan.image = image.get();
    plan.parent = command.parent_pid;
    plan.null_device = null_device.get();
    plan.stderr_write = stderr_pipe->write.get();
    plan.status_write = status_pipe->write.get();

    // The session catches SIGTERM, SIGINT and SIGHUP with handlers that write to its own loop's
    // pipe. A child must never run them: every signal stays blocked across the fork until the
    // child has set each disposition back to its default, and one that came meanwhile then takes
    // its default action there.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    if (const int error = ::pthread_sigmask(SIG_SETMASK, &all, &previous); error != 0) return std::unexpected(error);
    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return std::unexpected(fork_error);

    // The parent's copies of the child's ends, or the pipes never reach end of file.
    stderr_pipe->write.reset();
    status_pipe->write.reset();
    int error = 0;
    std::size_t got = 0;
    while (got < sizeof error) {
        const ssize_t n = ::read(status_pipe->read.get(), reinterpret_cast<char*>(&error) + got, sizeof error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == 0) return EngineChild{pid, std::nullopt, std::move(stderr_pipe->read)};
    reap(pid);
    return std::unexpected(got == sizeof error && error > 0 ? error : EIO);
}

std::expected<EngineChild, TunnelError> spawn_engine(const EngineCommand& command) {
    auto child = start_engine_process(command);
    if (!child) return std::unexpected(TunnelError::of(protocol::TunnelFailureKind::engine));
    return std::move(*child);
}

TunnelError engine_os_failure(int error, protocol::TunnelStage stage) {
    TunnelError e = TunnelError::of(protocol::TunnelFailureKind::engine, stage);
    if (error > 0) e.native_code = static_cast<std::uint32_t>(error);
    return e;
}

}  // namespace korvelant::helper
