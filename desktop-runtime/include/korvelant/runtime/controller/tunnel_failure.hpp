#pragma once

// What a failed privileged session means to the user: the error code and sentence of a
// `TunnelError`, the controller's error state, and the report file `network-failure.json`.

#include <string>
#include <string_view>

#include "korvelant/protocol/tunnel_error.hpp"
#include "korvelant/protocol/tunnel_status.hpp"

namespace korvelant::runtime {

class DesktopController;

inline constexpr std::string_view k_network_failure_file = "network-failure.json";
inline constexpr std::string_view k_tunnel_failure_label = "Conexão indisponível";
inline constexpr std::string_view k_tunnel_verified_message =
    "Túnel TCP e UDP verificado; DNS do sistema permanece direto.";

struct TunnelFailureText {
    std::string_view error_code;
    std::string_view sentence;
    bool operator==(const TunnelFailureText&) const = default;
};

// The first row of the mapping table that matches the error's kind, stage and native code.
TunnelFailureText map_tunnel_failure(const protocol::TunnelError& error);

// The report's bytes: pretty JSON with its keys sorted at every level, no final line break.
std::string network_failure_report(const protocol::TunnelError& error, std::string_view app_version);

// Blocks automatic session starts, and unless the update gate holds or the device has no token,
// writes the report (a failed write is ignored) and puts the controller into the error state.
void report_tunnel_failure(DesktopController& controller, protocol::TunnelError error);

// Ready, TCP and UDP verified, no failure, and a lease expiry.
bool tunnel_is_verified(const protocol::TunnelStatus& status);
// The failure of a status that is not verified: the one it reports, else `network` without stage.
protocol::TunnelError verification_failure(const protocol::TunnelStatus& status);

}  // namespace korvelant::runtime
