/*
 * Adapts the tunnel interface to the program's real operations: each override forwards to a free
 * helper function, and the settings these need are taken from the profile once, at construction.
 * The engine's configuration is built from the lease, the server's time and the session's inputs,
 * adjusted in place, then serialized into a secret string. The check and run overrides each start
 * a child from the staged engine in a different mode and record it in the engine process only when
 * it started.
 */
#include "korvelant/helper/tunnel_calls.hpp"


#include <utility>

#include "korvelant/helper/platform/routes.hpp"
#include "korvelant/helper/probe/probes.hpp"

namespace korvelant::helper {

namespace asio = boost::asio;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

namespace {

// The real operations, with the settings the profile names.
class ProgramTunnelCalls final : public TunnelCalls {
public:
    // The profile is held by value, so the calls outlive the caller's profile; only the manifest
    // and the extra trust anchor are copied into the stage and probe settings, whose other fields
    // keep their defaults.
    explicit ProgramTunnelCalls(const protocol::ProgramProfile& profile)
        : profile_(profile) {
        stage_settings_.manifest_text = profile.engine_manifest;
        probe_settings_.extra_trust_anchor_pem = profile.extra_trust_anchor_pem;
    }

    std::expected<LeaseClient, TunnelError> make_lease_client() override { return helper::make_lease_client(profile_); }

    asio::awaitable<std::expected<TunnelLease, TunnelError>> request_tunnel_lease(const LeaseClient& client,
                                                                                const protocol::SessionRequest& request,
                                                                                std::string_view public_key,
                                                                                core::ServerClock& clock) override {
        return helper::request_tunnel_lease(client, request, public_key, clock);
    }

    std::expected<core::SecretString, TunnelError> engine_configuration(const TunnelLease& lease,
                                                                       const core::UtcTime& server_now,
                                                                       const EngineConfigInputs& inputs) override {
        // A build failure keeps its own error; only a failed serialization is turned into an
        // engine failure at the engine stage.
        auto config = build_engine_config(lease, server_now, inputs.private_key, inputs.interface_name,
                                          inputs.probe_port, inputs.probe_password);
        if (!config) return std::unexpected(config.error());
        adjust_engine_config(*config);
        auto serialized = serialize_engine_config(*config);
        if (!serialized) return std::unexpected(TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_stage));
        return std::move(*serialized);
    }

    std::expected<StagedEngine, TunnelError> stage_engine(core::SecretString config) override {
        return helper::stage_engine(std::move(config), stage_settings_);
    }

    // Unlike the other spawns, this one's error is a plain int, passed on from the process start
    // unchanged.
    std::expected<void, int> spawn_check(EngineProcess& engine) override {
        auto child = start_engine_process(engine_command(engine.staged(), k_check_mode));
        if (!child) return std::unexpected(child.error());
        engine.record_child(std::move(*child));
        return {};
    }

    std::expected<void, TunnelError> spawn_engine_stderr_reader(EngineProcess& engine, TunnelStage stage) override {
        return helper::spawn_engine_stderr_reader(engine, stage);
    }

    void clear_child(EngineProcess& engine) override { engine.clear_child(); }

    std::expected<void, TunnelError> ensure_interface_absent(std::string_view interface_name) override {
        return helper::ensure_interface_absent(interface_name);
    }

    // The run mode starts through a different spawn call than the check, and its errors already
    // are tunnel errors.
    std::expected<void, TunnelError> spawn_run(EngineProcess& engine) override {
        auto child = spawn_engine(engine_command(engine.staged(), k_run_mode));
        if (!child) return std::unexpected(child.error());
        engine.record_child(std::move(*child));
        return {};
    }

    std::expected<void, TunnelError> engine_exit_status(EngineProcess& engine) override {
        return helper::engine_exit_status(engine);
    }

    std::optional<protocol::EngineDiagnostic> snapshot_engine_diagnostic(const EngineProcess& engine) override {
        return helper::snapshot_engine_diagnostic(engine);
    }

    std::expected<void, TunnelError> stop_engine(EngineProcess& engine) override { return helper::stop_engine(engine); }

    asio::awaitable<std::expected<void, TunnelError>> run_tunnel_probes(core::SecretString password,
                                                                       std::uint16_t port) override {
        // Copied on each call because the probes take their settings by value and the copy is
        // moved in, so the member stays whole for the next check.
        ProbeSettings settings = probe_settings_;
        return helper::run_tunnel_probes(std::move(password), port, std::move(settings));
    }

private:
    protocol::ProgramProfile profile_;
    StageSettings stage_settings_;
    ProbeSettings probe_settings_;
};

}  // namespace

// Shared, since a check task keeps its own reference to the calls while it runs.
std::shared_ptr<TunnelCalls> make_tunnel_calls(const protocol::ProgramProfile& profile) {
    return std::make_shared<ProgramTunnelCalls>(profile);
}

}  // namespace korvelant::helper
