/*
 * Builds the shell configuration on a separate pthread with a given stack size and waits for it,
 * so the caller gets the value just as if it were built inline. A Job carries the factory in and
 * carries the result or the exception's text back out. A failure to create or join the thread, or
 * any thrown exception, ends the process through core::fatal.
 */
#include "korvelant/desktop/app/config_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "korvelant/core/fatal.hpp"

namespace korvelant::desktop {

namespace {

struct Job {
    std::function<ShellConfig()> make;
    std::optional<ShellConfig> result;
    std::string failure;
};

void* run_job(void* data) {
    // Exceptions are caught here because none may leave the thread function. A failure to name the
    // thread is ignored.
    auto* job = static_cast<Job*>(data);
    (void)::pthread_setname_np(::pthread_self(), std::string{k_config_thread_name}.c_str());
    try {
        job->result = job->make();
    } catch (const std::exception& error) {
        job->failure = error.what();
    } catch (...) {
        job->failure = "unknown exception";
    }
    return nullptr;
}

[[noreturn]] void abort_with(std::string_view message, int error) {
    core::fatal(std::string{message} + ": " + std::generic_category().message(error));
}

}  // namespace

ShellConfig build_on_config_thread(std::function<ShellConfig()> make, std::size_t stack_size) {
    Job job{std::move(make), std::nullopt, {}};
    pthread_attr_t attributes;
    if (const int error = ::pthread_attr_init(&attributes); error != 0) {
        abort_with("unable to create thread with 8MiB stack", error);
    }
    if (const int error = ::pthread_attr_setstacksize(&attributes, stack_size); error != 0) {
        abort_with("unable to create thread with 8MiB stack", error);
    }
    pthread_t thread{};
    const int created = ::pthread_create(&thread, &attributes, run_job, &job);
    ::pthread_attr_destroy(&attributes);
    if (created != 0) abort_with("unable to create thread with 8MiB stack", created);
    // The thread writes into job, which lives on this frame, so job is read only after the join
    // succeeds.
    if (const int error = ::pthread_join(thread, nullptr); error != 0)
        abort_with("could not wait for the configuration thread", error);
    if (!job.result) core::fatal("the generated shell context failed during its creation: " + job.failure);
    return std::move(*job.result);
}

}  // namespace korvelant::desktop
