#include "korvelant/runtime/controller/startup.hpp"

#include "korvelant/core/async.hpp"
#include "korvelant/runtime/controller/client_policy.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/controller/lease_refresh.hpp"

namespace korvelant::runtime {

namespace {

namespace asio = boost::asio;

struct LoadedStore {
    StoredState stored;
    StoredSecrets secrets;
};

void commit_loaded(ControllerState& state, LoadedStore loaded) {
    // A lease token alone is no credential: only a device token activates the device.
    const bool has_credentials = loaded.secrets.device_token.has_value();
    state.stored = std::move(loaded.stored);
    state.secrets = std::move(loaded.secrets);
    state.lease_active = false;
    if (has_credentials) {
        state.set_status(DesktopStatus::connecting, "Conectando", "Confirmando acesso com o servidor...");
    } else {
        state.set_status(DesktopStatus::not_activated, k_not_activated_label, k_not_activated_detail);
    }
}

}  // namespace

asio::awaitable<std::expected<DesktopSnapshot, std::string>> initialize_controller(DesktopController& controller) {
    using Answer = std::expected<DesktopSnapshot, std::string>;
    const std::uint64_t remembered = controller.read_state()->authorization_generation;

    auto load = [&controller] {
        LoadedStore out;
        out.stored = load_stored_state(controller.config_dir);
        // The program always starts managing Discord automatically, whatever the file said.
        out.stored.automatic = true;
        out.secrets = load_stored_secrets(controller.credentials_store());
        return out;
    };
    auto loaded = co_await core::run_blocking(controller.blocking(), std::move(load));
    if (!loaded) co_return Answer{std::unexpect, core::task_error_text(loaded.error())};

    auto check = [platform = controller.platform] { return platform->compatibility(); };
    auto report = co_await core::run_blocking(controller.blocking(), std::move(check));
    // Nothing loaded is applied: the state keeps its construction values.
    if (!report) co_return Answer{std::unexpect, core::task_error_text(report.error())};

    const bool has_credentials = loaded->secrets.device_token.has_value();
    bool committed = false;
    {
        auto operation = co_await controller.discord_setup.lock();
        auto commit_step = [&controller, remembered, loaded = std::move(*loaded), report = std::move(*report)]() mutable {
            auto commit = controller.lock_authorization_commit();
            auto state = controller.write_state();
            // A pairing, cancel or sign-out that ran meanwhile wins over what was on disk.
            const bool unchanged = state->authorization_generation == remembered;
            if (unchanged) commit_loaded(*state, std::move(loaded));
            state->compatibility = std::move(report);
            return unchanged;
        };
        auto outcome = co_await core::run_blocking(controller.blocking(), std::move(commit_step));
        if (!outcome) co_return Answer{std::unexpect, core::task_error_text(outcome.error())};
        committed = *outcome;
    }

    if (committed) {
        // Both record their own effects in the state; their answers are not needed here.
        (void)co_await refresh_client_policy(controller, true);
        if (has_credentials) (void)co_await refresh_lease(controller, true);
    }
    co_return controller.current_snapshot();
}

}  // namespace korvelant::runtime
