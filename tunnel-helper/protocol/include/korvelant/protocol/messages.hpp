#pragma once

// What the control channel carries once the handshake has succeeded: the desktop program's
// commands and the helper's events, one per frame.
//
//   desktop sends   helper answers
//   status          status (also sent once, unasked, right after the handshake)
//   check           checked
//   stop            stopped, as its last event
//                   failed_detailed, as its last event, when its session fails

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "korvelant/core/json.hpp"
#include "korvelant/core/secret.hpp"
#include "korvelant/protocol/tunnel_error.hpp"
#include "korvelant/protocol/tunnel_status.hpp"

namespace korvelant::protocol {

enum class Command : std::uint8_t {
    status = 0,  // report the current tunnel status
    check = 1,   // verify the tunnel again and report
    stop = 2,    // stop the tunnel and end the session
};
inline constexpr std::array<std::string_view, 3> k_command_names{"status", "check", "stop"};
constexpr std::string_view wire_name(Command c) { return k_command_names[static_cast<std::size_t>(c)]; }

// Written as an object with the key `type` alone.
core::SecretString encode_body(Command command);
// An object with `type` exactly once, a JSON string naming a command; other keys are ignored
// whatever they hold. Anything else is {protocol}.
std::expected<Command, TunnelError> decode_body(std::type_identity<Command>, std::span<const std::uint8_t> body);
std::expected<Command, core::json::Error> read_command(core::json::Value& value);

struct StatusEvent {
    TunnelStatus status;
    bool operator==(const StatusEvent&) const = default;
};
struct CheckedEvent {
    TunnelStatus status;
    bool operator==(const CheckedEvent&) const = default;
};
struct FailedEvent {
    TunnelFailureKind kind = TunnelFailureKind::protocol;
    bool operator==(const FailedEvent&) const = default;
};
struct FailedDetailedEvent {
    TunnelError error;
    bool operator==(const FailedDetailedEvent&) const = default;
};
struct StoppedEvent {
    bool operator==(const StoppedEvent&) const = default;
};
// In this order: "status", "checked", "failed", "failed_detailed", "stopped".
using Event = std::variant<StatusEvent, CheckedEvent, FailedEvent, FailedDetailedEvent, StoppedEvent>;
inline constexpr std::array<std::string_view, 5> k_event_names{"status", "checked", "failed", "failed_detailed",
                                                               "stopped"};
inline std::string_view wire_name(const Event& event) { return k_event_names[event.index()]; }

// `type` first, then `value` holding the record; `stopped` with `type` alone.
core::SecretString encode_body(const Event& event);
// An object whose only keys are `type` and `value`, each at most once, in either order. `type` is a
// name or the one-key object form; `value` is required except for `stopped`, which takes it missing
// or null. The record is read by its own strict rules. Anything else is {protocol}.
std::expected<Event, TunnelError> decode_body(std::type_identity<Event>, std::span<const std::uint8_t> body);
std::expected<Event, core::json::Error> read_event(core::json::Value& value);

}  // namespace korvelant::protocol
