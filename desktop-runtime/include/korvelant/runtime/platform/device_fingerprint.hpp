#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvelant::runtime {

// The fixed label that names the fingerprint scheme; part of every digest, so it never changes.
inline constexpr std::string_view k_fingerprint_scheme = "korvelant-device-fingerprint-v1";
static_assert(k_fingerprint_scheme.size() == 31);

inline constexpr std::string_view k_machine_id_path = "/etc/machine-id";
inline constexpr std::string_view k_dbus_machine_id_path = "/var/lib/dbus/machine-id";

// One machine-id source: its text, or rejected (too long, not UTF-8), or unavailable (cannot be
// opened or read). Only an unavailable first source lets the second one speak.
struct MachineIdRejected {};
struct MachineIdUnavailable {};
using MachineIdRead = std::variant<std::string, MachineIdRejected, MachineIdUnavailable>;

MachineIdRead read_machine_id_file(const std::string& path);

// The 32 lower-case hex digits of a machine id text, or nothing for a malformed or placeholder id.
std::optional<std::string> normalize_machine_id(std::string_view text);

// SHA-256 over label, 0x00, "linux", 0x00 and the normalised id, as 64 lower-case hex digits.
std::string fingerprint_of_machine_id(std::string_view normalized_id);

// The whole derivation over the two sources in order; nothing on every problem.
std::optional<std::string> device_fingerprint_from(const std::string& primary, const std::string& fallback);

}  // namespace korvelant::runtime
