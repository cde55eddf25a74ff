#include "korvelant/runtime/platform/discord_launch.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace korvelant::runtime {

namespace {

// posix_spawn's two attribute objects, destroyed on every path.
struct SpawnSettings {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool actions_ready = false;
    bool attributes_ready = false;
    ~SpawnSettings() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

int prepare(SpawnSettings& s) {
    if (int e = posix_spawn_file_actions_init(&s.actions)) return e;
    s.actions_ready = true;
    if (int e = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0)) return e;
    if (int e = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0)) return e;
    if (int e = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0)) return e;
    // Nothing of ours may leak into the client, whatever a library opened without close-on-exec.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) return e;

    if (int e = posix_spawnattr_init(&s.attributes)) return e;
    s.attributes_ready = true;
    sigset_t empty;
    sigemptyset(&empty);
    if (int e = posix_spawnattr_setsigmask(&s.attributes, &empty)) return e;
    // An inherited "ignore" on these survives exec and would make a later safe stop fail silently.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    if (int e = posix_spawnattr_setsigdefault(&s.attributes, &defaults)) return e;
    // A session of its own, so the client outlives us and leaves our process group.
    const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    return posix_spawnattr_setflags(&s.attributes, flags);
}

void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            // Only this child: the GUI toolkits reap their own children.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // The client already runs; without a thread it stays unreaped until we exit, which is
        // better than reporting a start that happened as failed.
    }
}

}  // namespace

std::expected<void, DiscordProcessError> spawn_detached(const std::string& path,
                                                        const std::vector<std::string>& args) {
    SpawnSettings settings;
    if (int e = prepare(settings)) return std::unexpected(DiscordProcessError::start_failed(system_error_text(e)));

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // glibc reports a failed setsid or exec in the child as this call's result.
    const int e = ::posix_spawn(&pid, path.c_str(), &settings.actions, &settings.attributes, argv.data(), environ);
    if (e != 0) return std::unexpected(DiscordProcessError::start_failed(system_error_text(e)));
    reap_in_background(pid);
    return {};
}

}  // namespace korvelant::runtime
