#pragma once

// What every child process of the desktop program starts with: /dev/null on descriptors 0-2 and no
// other descriptor, an empty signal mask, and default dispositions for the signals whose inherited
// "ignore" would survive exec and change how the child can be stopped.

#include <spawn.h>

namespace korvelant::runtime::detail {

// posix_spawn's two attribute objects, destroyed on every path.
struct SpawnSettings {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool actions_ready = false;
    bool attributes_ready = false;

    SpawnSettings() = default;
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    ~SpawnSettings();
};

enum class ChildSession : bool {
    inherited,  // stays in our session and process group
    own,        // a session of its own (setsid), so it outlives us and leaves our process group
};

// Fills `settings`; answers 0 or the error number of the step that failed.
int prepare_child_spawn(SpawnSettings& settings, ChildSession session);

}  // namespace korvelant::runtime::detail
