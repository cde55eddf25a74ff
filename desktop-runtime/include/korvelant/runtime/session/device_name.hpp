#pragma once

// The name a computer gives itself when it asks the service for a pairing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvelant::runtime {

inline constexpr std::string_view k_default_device_name = "Meu computador";
inline constexpr std::size_t k_device_name_max_chars = 64;

// The first that gives a value: HOSTNAME, then COMPUTERNAME (each when valid UTF-8 and not blank,
// trimmed), then the trimmed text of the host-name file; each cut to its first 64 characters.
// Otherwise "Meu computador".
std::string pairing_device_name(const std::function<std::optional<std::string>(std::string_view name)>& variable,
                                const std::filesystem::path& hostname_file = "/etc/hostname");

}  // namespace korvelant::runtime
