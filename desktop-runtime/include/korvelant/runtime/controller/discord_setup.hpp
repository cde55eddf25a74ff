#pragma once

// Bringing the user's Discord under the tunnel: decide whether its current run must be restarted,
// stop it safely, reopen it with --no-proxy-server, finish a restart an earlier step began, and wait
// a bounded time for it to come up. The blocking steps take the record by value, call only the
// platform, and return the record with their result; the caller stores it back under the operation
// lock before releasing that lock.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "korvelant/core/time.hpp"
#include "korvelant/runtime/cancel_token.hpp"
#include "korvelant/runtime/controller/controller_state.hpp"
#include "korvelant/runtime/controller/discord_outcome.hpp"
#include "korvelant/runtime/platform/desktop_platform.hpp"

namespace korvelant::runtime {

class DesktopController;

inline constexpr std::string_view k_app_closing = "O aplicativo está encerrando.";
inline constexpr std::string_view k_setup_needs_activation =
    "Acesse sua conta ou atualize o aplicativo antes de configurar o Discord.";

// Nothing to do (no restart owned), an outcome, or the platform's failure.
using RelaunchResult = std::expected<std::optional<DiscordSetupOutcome>, DiscordProcessError>;

struct RelaunchStep {
    DiscordSetupRecord record;
    RelaunchResult result;
};

struct SetupStep {
    DiscordSetupRecord record;
    DiscordSetupOutcome outcome;
};

// Finishes a restart the program began: reopens Discord with --no-proxy-server once the stopped
// one has exited (unless automatic setup is paused) and drops the platform's ownership. Blocking.
RelaunchStep relaunch_discord(DiscordSetupRecord record, const DesktopPlatform& platform, Instant now);

// One setup pass on the record; the first rule that applies decides the outcome. "Now" is read once,
// when the step starts. Blocking.
SetupStep discord_setup_task(DiscordSetupRecord record, const DesktopPlatform& platform, bool relaunch_allowed,
                             bool consent, const CancelToken& token, const core::MonotonicClock& clock);

// The setup under the operation lock: refused while closing or while the device is not activated
// or needs an update; with `consent` the record is reset first (a new chance after a failure). The
// caller applies the outcome; an error text leaves the state as it was.
boost::asio::awaitable<std::expected<DiscordSetupOutcome, std::string>> run_discord_setup(
    DesktopController& controller, CancelToken token, bool consent, bool relaunch_allowed);

// Whether a Discord main process of the user runs; a failed listing counts as none.
boost::asio::awaitable<bool> inspect_discord_process(DesktopController& controller);

// Decides whether Discord's current run must be restarted, before the upkeep starts or re-checks the
// privileged session (only while relaunching is allowed). `token` is the upkeep's copy of the
// current cancel token. False when that token was cancelled while Discord was being looked for: the
// upkeep then stops and answers the current snapshot.
boost::asio::awaitable<bool> assess_restart_need(DesktopController& controller, CancelToken token, bool consent);

}  // namespace korvelant::runtime
