// A stand-in for the Discord client in tests. Copied under the name "Discord" so that its
// /proc/<pid>/exe names it as the real one would, and driven by "fake-discord.conf" beside it:
//   record <path>     append one line about this process to <path>
//   ignore-term       ignore SIGTERM
//   exit-after-ms N   exit N ms after start instead of waiting for a signal
//   spawn-renderer    start a child "--type=renderer" process first
// A record line: pid=.. start=.. ppid=.. sid=.. pgid=.. fds=0,1,2 sigblk=<hex> sigign=<hex>
// renderer=.. argv=<arguments joined by 0x1f>; `start` is field 22 of its stat, so that a test can
// end exactly this process. Without its control file, or when its record cannot be written, it
// exits at once: its test has already gone, and nobody would ever end it.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Control {
    std::string record;
    bool ignore_term = false;
    long exit_after_ms = -1;
    bool spawn_renderer = false;
};

std::string own_directory() {
    char target[4096];
    const ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
    if (n <= 0) return ".";
    std::string path(target, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::optional<Control> read_control() {
    Control control;
    std::ifstream in(own_directory() + "/fake-discord.conf");
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "record") {
            words >> control.record;
        } else if (key == "ignore-term") {
            control.ignore_term = true;
        } else if (key == "exit-after-ms") {
            words >> control.exit_after_ms;
        } else if (key == "spawn-renderer") {
            control.spawn_renderer = true;
        }
    }
    return control;
}

std::string open_fds() {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return "?";
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    closedir(dir);
    std::string out;
    for (std::size_t i = 0; i < fds.size(); ++i) out += (i ? "," : "") + std::to_string(fds[i]);
    return out;
}

std::string start_time() {
    std::ifstream in("/proc/self/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 20; ++i) fields >> field;
    return field;
}

std::string status_field(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            auto value = line.substr(prefix.size());
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "?";
}

pid_t start_renderer() {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent already gone sends no signal: the renderer must not outlive it.
        if (getppid() != parent) _exit(0);
        char arg0[] = "Discord";
        char arg1[] = "--type=renderer";
        char* argv[] = {arg0, arg1, nullptr};
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    bool renderer = false;
    for (int i = 1; i < argc; ++i) renderer = renderer || std::strncmp(argv[i], "--type=", 7) == 0;
    const auto read = read_control();
    if (!read) return 1;
    const Control& control = *read;
    if (control.ignore_term) signal(SIGTERM, SIG_IGN);
    pid_t child = -1;
    if (control.spawn_renderer && !renderer) child = start_renderer();

    if (!control.record.empty()) {
        std::string line = "pid=" + std::to_string(getpid()) + " start=" + start_time() +
                           " ppid=" + std::to_string(getppid()) +
                           " sid=" + std::to_string(getsid(0)) + " pgid=" + std::to_string(getpgid(0)) +
                           " fds=" + open_fds() + " sigblk=" + status_field("SigBlk") +
                           " sigign=" + status_field("SigIgn") + " renderer=" + std::to_string(child) + " argv=";
        for (int i = 1; i < argc; ++i) line += (i > 1 ? "\x1f" : "") + std::string(argv[i]);
        line += "\n";
        const int fd = open(control.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return 1;
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }

    if (control.exit_after_ms >= 0 && !renderer) {
        timespec pause{control.exit_after_ms / 1000, (control.exit_after_ms % 1000) * 1000000};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        return 0;
    }
    for (;;) {
        pause();
        if (child > 0) waitpid(child, nullptr, WNOHANG);
    }
}
