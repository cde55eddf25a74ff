#include "korvelant/runtime/platform/discord_launch.hpp"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/child_spawn.hpp"

extern char** environ;

namespace korvelant::runtime {

namespace {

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
    detail::SpawnSettings settings;
    if (int e = detail::prepare_child_spawn(settings, detail::ChildSession::own))
        return std::unexpected(DiscordProcessError::start_failed(system_error_text(e)));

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
