#pragma once

// The bodies of the panel commands that the controller carries out, for the shell's dispatcher and
// the devtool's driver. A command that answers a snapshot publishes it before answering, and only
// when it succeeds; a failed command answers its Portuguese text and publishes nothing (the state may
// already carry the failure's error code, which the next publication shows).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "korvelant/runtime/controller/desktop_status.hpp"
#include "korvelant/runtime/controller/diagnostics.hpp"
#include "korvelant/runtime/controller/publication.hpp"
#include "korvelant/runtime/controller/shell_port.hpp"
#include "korvelant/runtime/controller/snapshot.hpp"

namespace korvelant::runtime {

using SnapshotAnswer = std::expected<DesktopSnapshot, std::string>;

// Asynchronous: run as tasks on the runtime.
boost::asio::awaitable<SnapshotAnswer> command_start_pairing(std::shared_ptr<DesktopRuntimeState> runtime,
                                                             std::shared_ptr<ShellPort> shell);
boost::asio::awaitable<SnapshotAnswer> command_poll_pairing(std::shared_ptr<DesktopRuntimeState> runtime,
                                                            std::shared_ptr<ShellPort> shell);
// Never fails.
boost::asio::awaitable<DesktopSnapshot> command_sign_out(std::shared_ptr<DesktopRuntimeState> runtime,
                                                         std::shared_ptr<ShellPort> shell);
// Publishes nothing.
boost::asio::awaitable<DiagnosticsReport> command_get_diagnostics(std::shared_ptr<DesktopRuntimeState> runtime);
// On success the exit with code 0 has been requested from the shell; the answer is null.
boost::asio::awaitable<std::expected<void, std::string>> command_quit_app(std::shared_ptr<DesktopRuntimeState> runtime,
                                                                          std::shared_ptr<ShellPort> shell);
boost::asio::awaitable<std::expected<void, std::string>> command_restore_direct_and_quit(
    std::shared_ptr<DesktopRuntimeState> runtime, std::shared_ptr<ShellPort> shell);

boost::asio::awaitable<SnapshotAnswer> command_configure_discord(std::shared_ptr<DesktopRuntimeState> runtime,
                                                                 std::shared_ptr<ShellPort> shell);
// Also the tray's "Verificar conexão", which drops the answer.
boost::asio::awaitable<SnapshotAnswer> command_check_connection(std::shared_ptr<DesktopRuntimeState> runtime,
                                                                std::shared_ptr<ShellPort> shell);
boost::asio::awaitable<SnapshotAnswer> command_check_compatibility(std::shared_ptr<DesktopRuntimeState> runtime,
                                                                   std::shared_ptr<ShellPort> shell);

// Synchronous: run on the dispatcher's thread.
DesktopSnapshot command_cancel_pairing(DesktopRuntimeState& runtime, ShellPort& shell);
// Publishes nothing.
DesktopSnapshot command_get_snapshot(const DesktopRuntimeState& runtime);
// The status's wire name.
std::string_view command_status(const DesktopRuntimeState& runtime);
std::expected<void, std::string> command_open_portal_url(const DesktopRuntimeState& runtime, ShellPort& shell,
                                                         std::string_view target);

}  // namespace korvelant::runtime
