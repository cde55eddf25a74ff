#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelant/runtime/cancel_token.hpp"
#include "korvelant/runtime/platform/discord_process_error.hpp"

namespace korvelant::runtime {

enum class PlatformKind : std::uint8_t { linux, macos, windows };
std::string_view wire_name(PlatformKind kind) noexcept;

enum class DiscordInstallType : std::uint8_t { snap, native, app_bundle, squirrel, unknown };
std::string_view wire_name(DiscordInstallType type) noexcept;

// What this computer offers for the Discord setup, as the panel's compatibility block shows it.
struct CompatibilityReport {
    bool checked = false;
    bool supported = false;
    PlatformKind platform = PlatformKind::linux;
    std::string arch;
    bool discord_detected = false;
    DiscordInstallType install_type = DiscordInstallType::unknown;
    std::string summary;
    std::vector<std::string> issues;

    bool operator==(const CompatibilityReport&) const = default;
};

// The report as a JSON object, keys in wire order.
std::string to_json(const CompatibilityReport& report);

// A running Discord main process of the current user.
struct DiscordProcess {
    std::optional<std::string> pac_url;  // value of --proxy-pac-url; may be empty text
    std::uint64_t start_time = 0;        // clock ticks after boot, field 22 of stat
    std::uint32_t pid = 0;

    bool operator==(const DiscordProcess&) const = default;
};

enum class StopOutcome : std::uint8_t {
    cancelled,       // the caller's token was cancelled; nothing signalled or recorded
    already_exited,  // the process was gone; nothing recorded
    signalled,       // SIGTERM delivered and the restart recorded, or a restart was already owned
};
std::string_view wire_name(StopOutcome outcome) noexcept;

enum class RecoveryState : std::uint8_t { not_owned, running, exited };
std::string_view wire_name(RecoveryState state) noexcept;

struct RecoveryStatus {
    RecoveryState state = RecoveryState::not_owned;
    bool cancelled = false;  // the owning operation's token; false when not owned

    bool operator==(const RecoveryStatus&) const = default;
};

// The controller's only way to the operating system on behalf of the Discord client. Every
// operation may run on any thread; the blocking ones belong on the runtime's blocking pool.
class DesktopPlatform {
public:
    virtual ~DesktopPlatform() = default;

    virtual PlatformKind platform_kind() const = 0;
    virtual std::string arch() const = 0;
    // 64 lower-case hex digits derived from the machine id, or nothing. Reads files: blocking.
    virtual std::optional<std::string> device_fingerprint() const = 0;
    virtual CompatibilityReport compatibility() const = 0;
    virtual std::expected<std::optional<DiscordProcess>, DiscordProcessError> discord_processes() const = 0;
    virtual std::expected<void, DiscordProcessError> check_launcher() const = 0;
    virtual std::expected<StopOutcome, DiscordProcessError> stop_discord_for_recovery(
        const DiscordProcess& process, std::chrono::milliseconds wait, const CancelToken& token) const = 0;
    // Never waits.
    virtual std::expected<RecoveryStatus, DiscordProcessError> recovery_exit_status() const = 0;
    virtual std::expected<void, DiscordProcessError> clear_recovery() const = 0;
    virtual std::expected<void, DiscordProcessError> launch_discord() const = 0;
    virtual std::expected<void, DiscordProcessError> launch_discord_direct() const = 0;
};

}  // namespace korvelant::runtime
