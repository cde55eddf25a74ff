#pragma once

// The connection upkeep: the one routine that decides what the privileged tunnel session should be
// doing, run by every tick of the runtime task and, forced, by the user's connection checks. And
// the checks the user starts: the connection check, the Discord setup's command and the
// compatibility check.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvelant/runtime/controller/controller_state.hpp"
#include "korvelant/runtime/controller/snapshot.hpp"

namespace korvelant::runtime {

class DesktopController;

inline constexpr std::string_view k_connecting_label = "Configurando conexão";
inline constexpr std::string_view k_connecting_detail = "Autorize a configuração de rede quando solicitado.";
inline constexpr std::string_view k_repairing_label = "Reparando conexão";
inline constexpr std::string_view k_repairing_detail = "Reparando o componente de rede automaticamente…";
inline constexpr std::string_view k_checking_compatibility_label = "Verificando compatibilidade";
inline constexpr std::string_view k_checking_compatibility_detail = "Inspecionando a instalação local do Discord...";

// A check is due when forced, never made, or at least 60 whole seconds old.
bool connection_check_due(bool force, const std::optional<Instant>& checked_at, Instant now);

// Keeps policy, lease and privileged session as the state asks, hands a verified tunnel to the
// Discord setup, and answers the snapshot at the end. Never fails and publishes nothing.
boost::asio::awaitable<DesktopSnapshot> ensure_connection(DesktopController& controller, bool consent, bool force);

// Lifts the block a failed session left and runs the upkeep forced, without consent.
boost::asio::awaitable<DesktopSnapshot> run_connection_check(DesktopController& controller);

// As the connection check, with the user's consent: acknowledges the relaunch notice and lets the
// Discord setup restart Discord.
boost::asio::awaitable<DesktopSnapshot> configure_discord(DesktopController& controller);

// Asks the platform for a fresh compatibility report and stores it; a device without a device token
// shows the check's status meanwhile and "Não ativado" with the report's summary afterwards. Fails
// only when the platform's task did not complete.
boost::asio::awaitable<std::expected<DesktopSnapshot, std::string>> check_compatibility(DesktopController& controller);

// The session start's progress callback: the repair texts while `repairing`, the start's texts
// again once it is over; only while the status is `connecting`.
void report_engine_repair_progress(DesktopController& controller, bool repairing);

}  // namespace korvelant::runtime
