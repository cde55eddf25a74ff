#pragma once

#include <cstdint>
#include <string_view>

namespace korvelant::runtime {

// The controller's status, as the panel, the tray and the `status` command show it.
enum class DesktopStatus : std::uint8_t {
    not_activated,
    checking_compatibility,
    connecting,
    waiting_for_discord,
    configuring,
    configured,
    paused,
    update_available,
    error,
};

// The texts of a device that holds no device token yet.
inline constexpr std::string_view k_not_activated_label = "Não ativado";
inline constexpr std::string_view k_not_activated_detail = "Ative sua conta para conectar o Discord pelo proxy seletivo.";

// The snake_case name used in JSON and answered by the `status` command.
std::string_view wire_name(DesktopStatus status) noexcept;
// The name the diagnostics summary uses (`WaitingForDiscord`).
std::string_view display_name(DesktopStatus status) noexcept;

}  // namespace korvelant::runtime
