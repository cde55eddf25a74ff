/*
 * Implements the Linux desktop platform. It finds the client's launcher among fixed candidate
 * paths, reports whether the system can run it and stop it through pidfds, and hands process
 * scanning, recovery stops and launches to shared helpers. Every check and launch looks up the
 * launcher again, so a file installed or removed in the meantime is seen. Recovery state lives in
 * one shared slot created with the platform object, so stop, status and clear calls on that object
 * all see the same record. Paths and an optional owner uid let the code use another proc tree and
 * user.
 */
#include "korvelant/runtime/platform/linux_platform.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "korvelant/core/pidfd.hpp"
#include "korvelant/core/unique_fd.hpp"
#include "korvelant/runtime/platform/device_fingerprint.hpp"
#include "korvelant/runtime/platform/discord_launch.hpp"
#include "korvelant/runtime/platform/process_scan.hpp"

namespace korvelant::runtime {

// Candidates are in priority order: the snap path is tried first, so a machine with both kinds of
// install reports snap.
std::vector<DiscordLauncher> default_discord_launchers() {
    return {
        {"/snap/bin/discord", DiscordInstallType::snap},
        {"/usr/bin/discord", DiscordInstallType::native},
        {"/usr/share/discord/Discord", DiscordInstallType::native},
        {"/opt/discord/Discord", DiscordInstallType::native},
    };
}

std::optional<DiscordLauncher> find_discord_launcher(std::span<const DiscordLauncher> launchers) {
    for (const auto& launcher : launchers) {
        // Links are followed; whether this user may run it is the launch's business.
        struct stat meta {};
        if (::stat(launcher.path.c_str(), &meta) != 0) continue;
        // Only a regular file with at least one execute bit (owner, group or other) counts. A
        // directory or a missing target moves on to the next candidate.
        if (S_ISREG(meta.st_mode) && (meta.st_mode & 0111) != 0) return launcher;
    }
    return std::nullopt;
}

bool pidfd_supported() {
    // Opens a pidfd on this process, which surely exists, so a failure here can only come from the
    // syscall itself.
    const core::UniqueFd fd{core::pidfd_open(::getpid())};
    if (fd) return true;
    // Any other failure, such as running out of descriptors, still proves the syscall exists, so
    // only ENOSYS reports false.
    return errno != ENOSYS;
}

LinuxPlatform::LinuxPlatform(Paths paths, std::optional<std::uint32_t> euid_override)
    : paths_(std::move(paths)), euid_override_(euid_override), recovery_(std::make_shared<RecoverySlot>()) {}

std::uint32_t LinuxPlatform::expected_owner() const {
    // When an override is given, it replaces the effective uid as the owner that scanned processes
    // must match.
    return euid_override_ ? *euid_override_ : static_cast<std::uint32_t>(::geteuid());
}

std::optional<std::string> LinuxPlatform::device_fingerprint() const {
    return device_fingerprint_from(paths_.machine_id, paths_.dbus_machine_id);
}

CompatibilityReport LinuxPlatform::compatibility_for(const std::optional<DiscordLauncher>& launcher,
                                                     bool pidfd_available) {
    // Both issues are listed independently, but the summary names only the first failing
    // condition: launcher, then pidfd, then install type. supported becomes true only when both
    // checks pass.
    CompatibilityReport report;
    report.checked = true;
    report.platform = PlatformKind::linux;
    // The architecture is a fixed string, not probed from the system.
    report.arch = "x86_64";
    report.discord_detected = launcher.has_value();
    report.install_type = launcher ? launcher->install_type : DiscordInstallType::unknown;
    if (!launcher) {
        report.issues.emplace_back("Discord não encontrado em /snap/bin/discord ou nos caminhos nativos suportados.");
    }
    if (!pidfd_available) {
        report.issues.emplace_back("Kernel Linux sem suporte a pidfd_open para encerramento seguro de processos.");
    }
    if (!launcher) {
        report.summary = "Instale o Discord oficial (Snap ou pacote nativo) para continuar.";
    } else if (!pidfd_available) {
        report.summary = "Ambiente Linux incompatível com encerramento seguro de processos.";
    } else if (launcher->install_type == DiscordInstallType::snap) {
        report.supported = true;
        report.summary = "Linux compatível com instalação Snap do Discord detectada.";
    } else {
        report.supported = true;
        report.summary = "Linux compatível com instalação nativa do Discord detectada.";
    }
    return report;
}

CompatibilityReport LinuxPlatform::compatibility() const {
    return compatibility_for(find_discord_launcher(paths_.launchers), pidfd_supported());
}

std::expected<std::optional<DiscordProcess>, DiscordProcessError> LinuxPlatform::discord_processes() const {
    return scan_discord_processes(paths_.proc_root, expected_owner());
}

std::expected<void, DiscordProcessError> LinuxPlatform::check_launcher() const {
    if (!find_discord_launcher(paths_.launchers)) return std::unexpected(DiscordProcessError::launcher_unavailable());
    return {};
}

std::expected<StopOutcome, DiscordProcessError> LinuxPlatform::stop_discord_for_recovery(
    const DiscordProcess& process, std::chrono::milliseconds wait, const CancelToken& token) const {
    const std::uint32_t owner = expected_owner();
    // The callback rereads the pid through the same proc root and owner, so the slot can confirm
    // the process identity after it opens its pidfd.
    return recovery_->stop(process, wait, token, [this, owner](std::uint32_t pid) {
        return read_discord_process(pid, paths_.proc_root, owner);
    });
}

std::expected<RecoveryStatus, DiscordProcessError> LinuxPlatform::recovery_exit_status() const {
    return recovery_->exit_status();
}

std::expected<void, DiscordProcessError> LinuxPlatform::clear_recovery() const { return recovery_->clear(); }

std::expected<void, DiscordProcessError> LinuxPlatform::launch_discord() const {
    const auto launcher = find_discord_launcher(paths_.launchers);
    if (!launcher) return std::unexpected(DiscordProcessError::launcher_unavailable());
    // Started with no arguments, in a session of its own, and not waited on here.
    return spawn_detached(launcher->path, {});
}

std::expected<void, DiscordProcessError> LinuxPlatform::launch_discord_direct() const {
    const auto launcher = find_discord_launcher(paths_.launchers);
    if (!launcher) return std::unexpected(DiscordProcessError::launcher_unavailable());
    // For a snap install the argument list becomes --no-proxy-server --url --. A native install
    // gets only the first flag.
    std::vector<std::string> args{"--no-proxy-server"};
    if (launcher->install_type == DiscordInstallType::snap) {
        args.emplace_back("--url");
        args.emplace_back("--");
    }
    return spawn_detached(launcher->path, args);
}

std::shared_ptr<DesktopPlatform> make_linux_platform() {
    // Default-constructed paths and no override, so ownership checks use this process's effective
    // uid.
    return std::make_shared<LinuxPlatform>(LinuxPlatform::Paths{}, std::nullopt);
}

}  // namespace korvelant::runtime
