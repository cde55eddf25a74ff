/*
 * Exposes the controller's operations as shell commands. Each command runs one controller call
 * and, when that call yields a snapshot, publishes it to the shell before answering with it. The
 * asynchronous commands take shared_ptr copies of the runtime and the shell; these live in the
 * coroutine frame and keep both alive across every suspension. An answer that carries an error is
 * returned without publishing, so the shell keeps its previous snapshot. The diagnostics, quit,
 * status and portal commands publish nothing.
 */
#include "korvelant/runtime/controller/commands.hpp"

#include "korvelant/runtime/controller/connection_upkeep.hpp"
#include "korvelant/runtime/controller/exit_paths.hpp"
#include "korvelant/runtime/controller/pairing.hpp"
#include "korvelant/runtime/controller/portal_links.hpp"
#include "korvelant/runtime/controller/sign_out.hpp"

namespace korvelant::runtime {

namespace {

// Publishes only a successful answer; the answer itself is returned unchanged either way.
SnapshotAnswer published(DesktopRuntimeState& runtime, ShellPort& shell, SnapshotAnswer answer) {
    if (answer) publish_snapshot(runtime, shell, *answer);
    return answer;
}

}  // namespace

boost::asio::awaitable<SnapshotAnswer> command_start_pairing(std::shared_ptr<DesktopRuntimeState> runtime,
                                                             std::shared_ptr<ShellPort> shell) {
    auto answer = co_await start_pairing(*runtime->controller);
    co_return published(*runtime, *shell, std::move(answer));
}

boost::asio::awaitable<SnapshotAnswer> command_poll_pairing(std::shared_ptr<DesktopRuntimeState> runtime,
                                                            std::shared_ptr<ShellPort> shell) {
    auto answer = co_await poll_pairing_status(*runtime->controller);
    co_return published(*runtime, *shell, std::move(answer));
}

boost::asio::awaitable<SnapshotAnswer> command_configure_discord(std::shared_ptr<DesktopRuntimeState> runtime,
                                                                 std::shared_ptr<ShellPort> shell) {
    // configure_discord yields a plain snapshot, so once wrapped in an answer it always holds a
    // value and is always published.
    SnapshotAnswer answer = co_await configure_discord(*runtime->controller);
    co_return published(*runtime, *shell, std::move(answer));
}

boost::asio::awaitable<SnapshotAnswer> command_check_connection(std::shared_ptr<DesktopRuntimeState> runtime,
                                                                std::shared_ptr<ShellPort> shell) {
    // run_connection_check clears the tunnel retry block before forcing the connection run, so a
    // start that an earlier failure blocked is tried again.
    SnapshotAnswer answer = co_await run_connection_check(*runtime->controller);
    co_return published(*runtime, *shell, std::move(answer));
}

boost::asio::awaitable<SnapshotAnswer> command_check_compatibility(std::shared_ptr<DesktopRuntimeState> runtime,
                                                                   std::shared_ptr<ShellPort> shell) {
    auto answer = co_await check_compatibility(*runtime->controller);
    co_return published(*runtime, *shell, std::move(answer));
}

// Sign-out answers a snapshot with no error case, so it is published unconditionally.
boost::asio::awaitable<DesktopSnapshot> command_sign_out(std::shared_ptr<DesktopRuntimeState> runtime,
                                                         std::shared_ptr<ShellPort> shell) {
    auto snapshot = co_await sign_out(*runtime->controller);
    publish_snapshot(*runtime, *shell, snapshot);
    co_return snapshot;
}

// Read-only: the report is returned and nothing is published.
boost::asio::awaitable<DiagnosticsReport> command_get_diagnostics(std::shared_ptr<DesktopRuntimeState> runtime) {
    co_return co_await get_diagnostics(*runtime->controller);
}

// The shell is handed to the controller's quit path itself; this command publishes nothing.
boost::asio::awaitable<std::expected<void, std::string>> command_quit_app(std::shared_ptr<DesktopRuntimeState> runtime,
                                                                          std::shared_ptr<ShellPort> shell) {
    co_return co_await quit_app(*runtime->controller, *shell);
}

boost::asio::awaitable<std::expected<void, std::string>> command_restore_direct_and_quit(
    std::shared_ptr<DesktopRuntimeState> runtime, std::shared_ptr<ShellPort> shell) {
    co_return co_await restore_direct_and_quit(*runtime->controller, *shell);
}

// Synchronous and taking references, unlike the coroutine commands: the caller keeps the runtime
// and the shell alive for this call.
DesktopSnapshot command_cancel_pairing(DesktopRuntimeState& runtime, ShellPort& shell) {
    auto snapshot = cancel_pairing(*runtime.controller);
    publish_snapshot(runtime, shell, snapshot);
    return snapshot;
}

DesktopSnapshot command_get_snapshot(const DesktopRuntimeState& runtime) {
    return runtime.controller->current_snapshot();
}

// Answers the wire name of the current status, not a full snapshot.
std::string_view command_status(const DesktopRuntimeState& runtime) {
    return wire_name(runtime.controller->current_status());
}

// The target text is passed on as it is; a refusal comes back as the error text.
std::expected<void, std::string> command_open_portal_url(const DesktopRuntimeState& runtime, ShellPort& shell,
                                                         std::string_view target) {
    return open_portal_target(*runtime.controller, target, shell);
}

}  // namespace korvelant::runtime
