/*
 * Starts the privileged tunnel helper through an elevation program and keeps the child from
 * lingering as a zombie. check_helper_path accepts only an absolute path whose file name is the
 * expected helper name and that points at a regular, executable file that group and others cannot
 * write. launch_helper_task runs that check and spawns elevation program, helper, request option
 * and request path. It then hands the child to a detached reaper thread that waits for its exit.
 */
#include "korvelant/runtime/tunnel/helper_launch.hpp"

#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "korvelant/core/text.hpp"
#include "platform/child_spawn.hpp"

// environ is passed to posix_spawn, so the child gets this process's environment.
extern char** environ;

namespace korvelant::runtime {

namespace fs = std::filesystem;
using protocol::TunnelError;
using protocol::TunnelFailureKind;

namespace {

TunnelError refused() { return TunnelError::of(TunnelFailureKind::permission); }

// A thread name holds 15 bytes and its terminator.
constexpr std::size_t k_thread_name_bytes = 15;

struct Reaper {
    pid_t child;
    char name[k_thread_name_bytes + 1];
};

// The Reaper is owned from the first line, so it is freed however the thread ends. waitpid is
// retried only on EINTR, and the exit status is discarded.
void* reap(void* argument) {
    const std::unique_ptr<Reaper> reaper{static_cast<Reaper*>(argument)};
    // Naming is a courtesy for whoever lists our threads; its failure changes nothing.
    ::pthread_setname_np(::pthread_self(), reaper->name);
    int status = 0;
    while (::waitpid(reaper->child, &status, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// Checks the raw text, so an empty path or a relative one such as "bin/helper" is refused.
bool is_absolute_text(const fs::path& path) { return !path.empty() && path.native().front() == '/'; }

}  // namespace

std::expected<void, TunnelError> check_helper_path(const fs::path& helper) {
    if (!is_absolute_text(helper)) return std::unexpected(refused());
    const std::string name = helper.filename().native();
    if (name != k_helper_file_name || !core::is_valid_utf8(name)) return std::unexpected(refused());
    struct stat st {};
    // lstat does not follow a final symbolic link, so a link that carries the helper's name fails
    // the regular-file test.
    if (::lstat(helper.c_str(), &st) != 0) return std::unexpected(refused());
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0022) != 0 || (st.st_mode & 0111) == 0) return std::unexpected(refused());
    return {};
}

bool spawn_named_reaper_thread(std::string_view name, pid_t child) noexcept {
    auto reaper = std::make_unique<Reaper>();
    reaper->child = child;
    // A name of 20 bytes keeps its first 15 bytes, and the terminator goes at index 15.
    const std::size_t length = std::min(name.size(), k_thread_name_bytes);
    name.copy(reaper->name, length);
    reaper->name[length] = '\0';

    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    pthread_t thread;
    const bool created = ::pthread_attr_setstacksize(&attributes, k_reaper_stack_size) == 0 &&
                         ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         ::pthread_create(&thread, &attributes, reap, reaper.get()) == 0;
    ::pthread_attr_destroy(&attributes);
    if (!created) return false;
    // The record is released only after the thread was created; on any earlier failure the
    // unique_ptr still frees it.
    static_cast<void>(reaper.release());  // the thread owns it now
    return true;
}

std::expected<void, TunnelError> launch_helper_task(const std::string& elevation_program, const fs::path& helper,
                                                   const fs::path& request, const core::CancelFlag& abandoned) {
    if (::geteuid() == 0 || !is_absolute_text(request)) return std::unexpected(refused());
    if (auto checked = check_helper_path(helper); !checked) return checked;

    detail::SpawnSettings settings;
    if (detail::prepare_child_spawn(settings, detail::ChildSession::inherited) != 0) return std::unexpected(refused());
    std::string option{k_request_file_option};
    std::vector<char*> argv{const_cast<char*>(elevation_program.c_str()), const_cast<char*>(helper.c_str()),
                            option.data(), const_cast<char*>(request.c_str()), nullptr};

    // The last moment to honour a start that gave up: a prompt must not appear for it.
    if (abandoned.is_cancelled()) return std::unexpected(refused());
    pid_t child = 0;
    if (::posix_spawn(&child, elevation_program.c_str(), &settings.actions, &settings.attributes, argv.data(), environ) != 0)
        return std::unexpected(refused());
    if (!spawn_named_reaper_thread(k_reaper_thread_name, child)) return std::unexpected(refused());
    return {};
}

}  // namespace korvelant::runtime
