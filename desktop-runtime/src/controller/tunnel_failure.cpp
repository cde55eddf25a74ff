/*
 * Turns a tunnel failure into what the user sees and what is kept on disk. map_tunnel_failure
 * picks an error code and a Portuguese sentence from the failure's kind, stage and native code.
 * network_failure_report builds a JSON report with a fixed key order. report_tunnel_failure
 * combines the two under the state lock, raises the retry-blocked flag and moves the controller
 * into the error status. tunnel_is_verified and verification_failure judge a tunnel status and
 * name its failure.
 */
#include "korvelant/runtime/controller/tunnel_failure.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>

#include "korvelant/core/json.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/controller/lease_refresh.hpp"
#include "korvelant/runtime/store/private_file.hpp"

namespace korvelant::runtime {

namespace {

using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

// Every case that ends in tunnel_unreachable shares this sentence.
constexpr std::string_view k_unreachable =
    "A conexão não está disponível. Use Verificar conexão para tentar novamente.";

// An absent stage matches no list, so a case that should also cover a missing stage tests !stage
// separately, as the permission case does.
bool stage_in(const std::optional<TunnelStage>& stage, std::initializer_list<TunnelStage> stages) {
    if (!stage) return false;
    for (TunnelStage s : stages) {
        if (*stage == s) return true;
    }
    return false;
}

bool code_in(const std::optional<std::uint32_t>& code, std::initializer_list<std::uint32_t> codes) {
    if (!code) return false;
    for (std::uint32_t c : codes) {
        if (*code == c) return true;
    }
    return false;
}

void write_nullable(core::json::Writer& w, const std::optional<std::uint32_t>& value) {
    if (value) {
        w.number(*value);
    } else {
        w.null();
    }
}

}  // namespace

TunnelFailureText map_tunnel_failure(const TunnelError& error) {
    const auto& stage = error.stage;
    const auto& code = error.native_code;
    switch (error.kind) {
    case TunnelFailureKind::permission:
        // Checks run in order and the first match decides. For a permission failure, a missing
        // stage is treated like a cancelled elevation or an approval timeout.
        if (stage_in(stage, {TunnelStage::gui_privilege})) {
            return {"tunnel_elevated_desktop", "Abra o korvelant normalmente, sem executar como administrador."};
        }
        if (!stage || stage_in(stage, {TunnelStage::elevation_cancelled, TunnelStage::approval_timeout})) {
            return {"tunnel_permission",
                    "Autorize a configuração de rede. Use Verificar conexão para tentar novamente."};
        }
        if (stage_in(stage, {TunnelStage::engine_repair})) {
            return {"tunnel_engine_reinstall_required",
                    "O componente de rede precisa ser reparado, mas a pasta de instalação está protegida. "
                    "Reinstale o korvelant."};
        }
        return {"tunnel_setup_rejected", "Não foi possível preparar o componente de rede. Tente novamente."};
    case TunnelFailureKind::protocol:
        return {"tunnel_unreachable", k_unreachable};
    case TunnelFailureKind::engine:
        // An engine failure outside the read, verify and repair stages is shown as a plain
        // unreachable tunnel.
        if (!stage_in(stage, {TunnelStage::engine_read, TunnelStage::engine_verify, TunnelStage::engine_repair})) {
            return {"tunnel_unreachable", k_unreachable};
        }
        // Codes 225 and 226 are checked before the busy test, so they decide in any of the three
        // engine stages.
        if (code_in(code, {225, 226})) {
            return {"tunnel_engine_blocked",
                    "O antivírus bloqueou o componente de rede do korvelant. Permita o aplicativo na proteção do "
                    "sistema e tente novamente."};
        }
        // Codes 5 and 32 give the busy message only while reading or repairing. During
        // verification the same codes fall through to the integrity message.
        if (stage_in(stage, {TunnelStage::engine_read, TunnelStage::engine_repair}) && code_in(code, {5, 32})) {
            return {"tunnel_engine_busy",
                    "O componente de rede está em uso ou bloqueado e não pôde ser reparado agora. Feche o korvelant "
                    "e tente novamente."};
        }
        return {"tunnel_engine_integrity",
                "O componente de rede está ausente ou corrompido e não pôde ser reparado automaticamente. Tente "
                "novamente ou reinstale o korvelant."};
    case TunnelFailureKind::entitlement:
    case TunnelFailureKind::expired:
        return {"tunnel_access_denied",
                "O acesso ao túnel foi recusado ou expirou. Use Verificar conexão para tentar novamente."};
    case TunnelFailureKind::network:
        if (stage_in(stage, {TunnelStage::engine_repair})) {
            return {"tunnel_engine_repair_network",
                    "Não foi possível baixar o reparo do componente de rede. Confira sua conexão com a internet e "
                    "tente novamente."};
        }
        return {"tunnel_unreachable", k_unreachable};
    case TunnelFailureKind::startup_timeout:
        return {"tunnel_start_timeout", "A configuração de rede não terminou. Use Verificar conexão para tentar novamente."};
    case TunnelFailureKind::unavailable:
        return {"tunnel_unavailable", "O componente de rede não está disponível nesta instalação."};
    }
    return {"tunnel_unavailable", "O componente de rede não está disponível nesta instalação."};
}

std::string network_failure_report(const TunnelError& error, std::string_view app_version) {
    // Our writer keeps the order it is given: every level below is written in byte order of its keys.
    core::json::Writer w{true};
    w.begin_object();
    w.key("app_version").string(app_version);
    w.key("error").begin_object();
    if (error.engine_diagnostic) {
        const auto& diagnostic = *error.engine_diagnostic;
        w.key("engine_diagnostic").begin_object();
        w.key("failure").string(protocol::wire_name(diagnostic.failure));
        w.key("native_code");
        write_nullable(w, diagnostic.native_code);
        // An absent native_code is written as null, but an absent startup_message or exit_code
        // leaves its key out, so a reader must accept both forms.
        if (diagnostic.startup_message) w.key("startup_message").string(diagnostic.startup_message->text());
        w.end_object();
    }
    if (error.exit_code) w.key("exit_code").number(*error.exit_code);
    w.key("kind").string(protocol::wire_name(error.kind));
    w.key("native_code");
    write_nullable(w, error.native_code);
    w.key("stage");
    if (error.stage) {
        w.string(protocol::wire_name(*error.stage));
    } else {
        w.null();
    }
    w.end_object();
    w.key("schema").number(std::uint64_t{1});
    w.end_object();
    return w.take_string();
}

void report_tunnel_failure(DesktopController& controller, TunnelError error) {
    // The flag is raised before the early returns below, so it stays set even when the failure
    // changes no state.
    controller.tunnel_retry_blocked.exchange(true);
    const TunnelFailureText text = map_tunnel_failure(error);
    auto state = controller.write_state();
    // When apply_update_requirement returns true, nothing below runs: no report file is written
    // and no error status is set.
    if (apply_update_requirement(controller.config.app_version, *state)) return;
    // Without a device token nothing is recorded; sign-out resets that token first.
    if (!state->secrets.device_token) return;
    // Written under the state lock, so a snapshot sees the state before the failure or after it.
    const std::string report = network_failure_report(error, controller.config.app_version);
    (void)write_private_file(controller.config_dir / k_network_failure_file,
                             std::span{reinterpret_cast<const std::uint8_t*>(report.data()), report.size()});
    state->set_status(DesktopStatus::error, k_tunnel_failure_label, text.sentence);
    state->error_code = std::string{text.error_code};
    state->healthy = false;
    state->relay_verified = false;
    state->relay_check_code = std::string{text.error_code};
    state->relay_check_message = std::string{text.sentence};
}

bool tunnel_is_verified(const protocol::TunnelStatus& status) {
    // A status that is fully verified but has no lease expiry still counts as unverified.
    return status.ready && status.tcp_verified && status.udp_verified && !status.failure &&
           status.lease_expires_at.has_value();
}

TunnelError verification_failure(const protocol::TunnelStatus& status) {
    // The failure carried by the status itself is preferred. Otherwise a generic network failure
    // is returned, which map_tunnel_failure shows as tunnel_unreachable unless its stage is
    // engine_repair.
    if (auto reported = protocol::status_failure(status)) return std::move(*reported);
    return TunnelError::of(TunnelFailureKind::network);
}

}  // namespace korvelant::runtime
