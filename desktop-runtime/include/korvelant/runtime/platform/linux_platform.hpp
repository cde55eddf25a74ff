#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvelant/runtime/platform/desktop_platform.hpp"
#include "korvelant/runtime/platform/recovery_slot.hpp"

namespace korvelant::runtime {

struct DiscordLauncher {
    std::string path;
    DiscordInstallType install_type = DiscordInstallType::unknown;
    bool operator==(const DiscordLauncher&) const = default;
};

// The candidates in the order they are tried: the Snap launcher first.
std::vector<DiscordLauncher> default_discord_launchers();

// The first candidate that is a regular file (links followed) with any execute bit set.
std::optional<DiscordLauncher> find_discord_launcher(std::span<const DiscordLauncher> launchers);

// Whether the kernel offers pidfd_open: only ENOSYS says no.
bool pidfd_supported();

class LinuxPlatform final : public DesktopPlatform {
public:
    struct Paths {
        std::string proc_root = "/proc";
        std::vector<DiscordLauncher> launchers = default_discord_launchers();
        std::string machine_id = "/etc/machine-id";
        std::string dbus_machine_id = "/var/lib/dbus/machine-id";
    };

    // Test seams: the /proc root, launcher list, machine-id paths and the expected owner. Without
    // an override the effective user id is read at each use.
    LinuxPlatform(Paths paths, std::optional<std::uint32_t> euid_override);

    PlatformKind platform_kind() const override { return PlatformKind::linux; }
    std::string arch() const override { return "x86_64"; }
    std::optional<std::string> device_fingerprint() const override;
    CompatibilityReport compatibility() const override;
    std::expected<std::optional<DiscordProcess>, DiscordProcessError> discord_processes() const override;
    std::expected<void, DiscordProcessError> check_launcher() const override;
    std::expected<StopOutcome, DiscordProcessError> stop_discord_for_recovery(
        const DiscordProcess& process, std::chrono::milliseconds wait, const CancelToken& token) const override;
    std::expected<RecoveryStatus, DiscordProcessError> recovery_exit_status() const override;
    std::expected<void, DiscordProcessError> clear_recovery() const override;
    std::expected<void, DiscordProcessError> launch_discord() const override;
    std::expected<void, DiscordProcessError> launch_discord_direct() const override;

    // The compatibility report for given probe results; the rules without the probing.
    static CompatibilityReport compatibility_for(const std::optional<DiscordLauncher>& launcher,
                                                 bool pidfd_available);

private:
    std::uint32_t expected_owner() const;

    Paths paths_;
    std::optional<std::uint32_t> euid_override_;
    std::shared_ptr<RecoverySlot> recovery_;
};

// The adapter the application builds once at start-up: the fixed /proc root, launcher candidates
// and machine-id paths, and the process's own effective user id.
std::shared_ptr<DesktopPlatform> make_linux_platform();

}  // namespace korvelant::runtime
