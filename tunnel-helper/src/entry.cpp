#include "korvelant/helper/entry.hpp"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "korvelant/core/crypto.hpp"
#include "korvelant/core/fatal.hpp"
#include "korvelant/core/fd_io.hpp"
#include "korvelant/helper/session.hpp"

namespace korvelant::helper {

namespace asio = boost::asio;

namespace {

constexpr std::string_view k_request_file_option = "--request-file";

// The one staging of a session is the only blocking work.
constexpr std::size_t k_blocking_threads = 1;

// The one thread of the runtime, with its reactor, and the blocking pool with its thread, all built
// now: a process short of descriptors or threads fails here, before any session step, rather than
// halfway through one.
struct Runtime {
    std::unique_ptr<asio::io_context> context;
    std::unique_ptr<asio::thread_pool> blocking_pool;
};

Runtime build_runtime() {
    try {
        Runtime runtime{std::make_unique<asio::io_context>(1), nullptr};
        const asio::steady_timer reactor_probe{*runtime.context};
        runtime.blocking_pool = std::make_unique<asio::thread_pool>(k_blocking_threads);
        return runtime;
    } catch (const std::exception& error) {
        core::fatal(std::string{"Failed building the Runtime: "} + error.what());
    }
}

[[noreturn]] void escaped(std::exception_ptr error) noexcept {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    core::fatal("korvelant-network-helper: unexpected exception: " + what);
}

}  // namespace

std::expected<std::string_view, TunnelError> request_path_argument(std::span<const char* const> args) {
    if (args.size() != 3 || args[1] == nullptr || args[2] == nullptr || std::string_view{args[1]} != k_request_file_option) {
        return std::unexpected(TunnelError::protocol());
    }
    return std::string_view{args[2]};
}

int exit_status(const std::expected<void, TunnelError>& outcome) noexcept {
    if (outcome) return 0;
    return 10 + static_cast<int>(outcome.error().kind);
}

asio::awaitable<int> helper_async_main(std::span<const char* const> args, protocol::ProgramProfile profile,
                                       asio::any_io_executor blocking_pool) {
    std::expected<void, TunnelError> outcome;
    const auto path = request_path_argument(args);
    if (!path) {
        outcome = std::unexpected(path.error());
    } else {
        outcome = co_await run_session(*path, ::geteuid(), profile, std::move(blocking_pool));
    }
    // The exit status carries the outcome; a failed write to standard error changes nothing.
    if (!outcome) static_cast<void>(core::write_all(STDERR_FILENO, outcome.error().text() + "\n"));
    co_return exit_status(outcome);
}

int helper_main(std::span<const char* const> args, const protocol::ProgramProfile& profile) {
    // A desktop program that closed the control connection must make the next write fail, not end
    // the process. An ignored signal stays ignored across exec, so the engine's spawn has to restore
    // the default disposition for its child.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) core::fatal("cannot ignore the broken-pipe signal");

    const auto runtime = build_runtime();
    // Before anything can initialise OpenSSL the default way, which would read its configuration file.
    core::init_openssl();

    std::optional<int> status;
    asio::co_spawn(*runtime.context, helper_async_main(args, profile, runtime.blocking_pool->get_executor()),
                   [&status](std::exception_ptr error, int result) {
                       if (error) escaped(error);
                       status = result;
                   });
    try {
        runtime.context->run();
    } catch (...) {
        escaped(std::current_exception());
    }
    // A staging the session stopped waiting for still runs to its end and releases its session
    // directory, which holds the private key in its configuration: the process waits for it.
    runtime.blocking_pool->join();
    if (!status) core::fatal("korvelant-network-helper: the session ended without a result");
    return *status;
}

}  // namespace korvelant::helper
