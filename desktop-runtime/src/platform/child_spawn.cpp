#include "platform/child_spawn.hpp"

#include <csignal>
#include <fcntl.h>

namespace korvelant::runtime::detail {

SpawnSettings::~SpawnSettings() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
}

int prepare_child_spawn(SpawnSettings& s, ChildSession session) {
    if (int e = posix_spawn_file_actions_init(&s.actions)) return e;
    s.actions_ready = true;
    if (int e = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0)) return e;
    if (int e = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0)) return e;
    if (int e = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0)) return e;
    // Nothing of ours may leak into the child, whatever a library opened without close-on-exec.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) return e;

    if (int e = posix_spawnattr_init(&s.attributes)) return e;
    s.attributes_ready = true;
    sigset_t empty;
    sigemptyset(&empty);
    if (int e = posix_spawnattr_setsigmask(&s.attributes, &empty)) return e;
    // An inherited "ignore" on these survives exec and would make a later stop fail silently.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    if (int e = posix_spawnattr_setsigdefault(&s.attributes, &defaults)) return e;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (session == ChildSession::own) flags |= POSIX_SPAWN_SETSID;
    return posix_spawnattr_setflags(&s.attributes, flags);
}

}  // namespace korvelant::runtime::detail
