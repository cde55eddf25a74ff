// korvelant-devtool store: the state file and the device credentials as the desktop program keeps
// them, so both can be checked from a shell (with `stat` and `secret-tool`). The credentials
// commands use the Secret Service first and credentials.json as the fallback, as the program does.

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "korvelant/core/json.hpp"
#include "korvelant/core/time.hpp"
#include "korvelant/core/uuid.hpp"
#include "korvelant/runtime/store/secret_store.hpp"
#include "korvelant/runtime/store/stored_secrets.hpp"
#include "korvelant/runtime/store/stored_state.hpp"

namespace korvelant::devtool {

namespace {

using runtime::StoredSecrets;
using runtime::StoredState;

// This text is printed for every malformed command line, including a bad option value.
constexpr std::string_view k_usage_text =
    "store load-state|save-state|load-secrets|save-secrets|delete-secrets --dir DIR [options]\n"
    "  save-state:   [--automatic true|false] [--start-at-login true|false]\n"
    "                [--relaunch-notice-acked true|false] [--device-id UUID|null]\n"
    "                [--relay-host HOST|null] [--relay-port PORT|null]\n"
    "                [--lease-expires-at RFC3339|null] [--account-email EMAIL|null]\n"
    "                (fields not given keep their defaults)\n"
    "  save-secrets: --device-token TOKEN|null --lease-token TOKEN|null";

// The error goes to stdout as {"error": ...}, like the successful results, and the command returns
// k_failed.
int print_error(const runtime::StoreError& error) {
    core::json::Writer w;
    w.begin_object().key("error").string(error.debug_string()).end_object();
    std::cout << w.take_string() << '\n';
    return k_failed;
}

// Only the exact lowercase words are accepted; "null", "True" or "1" all yield nullopt.
std::optional<bool> parse_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

// Fills the state from the options; false names a value that does not parse.
bool apply_state_options(const Options& options, StoredState& state) {
    // The state starts as a default StoredState and "dir" has already been erased, so only the
    // given options change fields. Keys are not re-checked here, because parse_options has already
    // limited them.
    for (const auto& [key, value] : options) {
        // For the optional fields, "null" means the field is left at its default. For the three
        // booleans, "null" fails parse_bool and causes a usage error.
        const bool null = value == "null";
        if (key == "automatic" || key == "start-at-login" || key == "relaunch-notice-acked") {
            const auto b = parse_bool(value);
            if (!b) return false;
            (key == "automatic" ? state.automatic : key == "start-at-login" ? state.start_at_login
                                                                            : state.relaunch_notice_acked) = *b;
        } else if (key == "device-id") {
            if (null) continue;
            // The parse result is stored directly, so an unparseable UUID leaves the field empty
            // and the function reports failure.
            state.device_id = core::Uuid::parse(value);
            if (!state.device_id) return false;
        } else if (key == "relay-host") {
            if (!null) state.relay_host = std::string{value};
        } else if (key == "account-email") {
            if (!null) state.account_email = std::string{value};
        } else if (key == "relay-port") {
            if (null) continue;
            std::uint16_t port = 0;
            // from_chars into a uint16_t rejects out-of-range values such as "70000", and it skips
            // no leading space or '+'. The end check rejects trailing text, so "80x" stops at 'x'
            // and fails.
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc{} || end != value.data() + value.size()) return false;
            state.relay_port = port;
        } else if (key == "lease-expires-at") {
            if (null) continue;
            state.lease_expires_at = core::parse_rfc3339(value);
            if (!state.lease_expires_at) return false;
        }
    }
    return true;
}

// The word "null" stands for no token; any other text, including an empty one, becomes a token.
std::optional<core::SecretString> token_option(std::string_view value) {
    if (value == "null") return std::nullopt;
    return core::SecretString{value};
}

}  // namespace

int store_command(Args args) {
    if (args.empty()) return usage(k_usage_text);
    const std::string_view command = args.front();
    const Args rest = args.subspan(1);

    // Each subcommand accepts its own set of options. An unknown subcommand, an option outside its
    // set or a missing --dir all lead to the usage text.
    const bool saves_state = command == "save-state";
    const bool saves_secrets = command == "save-secrets";
    std::optional<Options> options;
    if (saves_state) {
        options = parse_options(rest, {"dir", "automatic", "start-at-login", "relaunch-notice-acked", "device-id",
                                       "relay-host", "relay-port", "lease-expires-at", "account-email"});
    } else if (saves_secrets) {
        options = parse_options(rest, {"dir", "device-token", "lease-token"});
    } else if (command == "load-state" || command == "load-secrets" || command == "delete-secrets") {
        options = parse_options(rest, {"dir"});
    } else {
        return usage(k_usage_text);
    }
    if (!options || !options->contains("dir")) return usage(k_usage_text);
    const std::filesystem::path dir{std::string{options->at("dir")}};
    // Removing "dir" lets apply_state_options see only state fields.
    options->erase("dir");

    if (command == "load-state") {
        std::cout << runtime::encode_stored_state(runtime::load_stored_state(dir)) << '\n';
        return k_ok;
    }
    if (saves_state) {
        StoredState state;
        // A bad value stops the command before anything is written.
        if (!apply_state_options(*options, state)) return usage(k_usage_text);
        if (auto saved = runtime::save_stored_state(dir, state); !saved) return print_error(saved.error());
        // Prints the state just saved, in the same encoding load-state prints, so a save and a
        // later load can be compared directly.
        std::cout << runtime::encode_stored_state(state) << '\n';
        return k_ok;
    }

    // Only the secrets commands reach this point; both state commands have already returned.
    const runtime::CredentialsStore store{dir, runtime::make_secret_service_store()};
    if (command == "load-secrets") {
        std::cout << runtime::encode_stored_secrets(runtime::load_stored_secrets(store)).view() << '\n';
        return k_ok;
    }
    if (saves_secrets) {
        // Both tokens must be given, even when their value is "null".
        if (!options->contains("device-token") || !options->contains("lease-token")) return usage(k_usage_text);
        StoredSecrets secrets;
        secrets.device_token = token_option(options->at("device-token"));
        secrets.lease_token = token_option(options->at("lease-token"));
        if (auto saved = runtime::save_stored_secrets(store, secrets); !saved) return print_error(saved.error());
        std::cout << runtime::encode_stored_secrets(secrets).view() << '\n';
        return k_ok;
    }
    // delete-secrets is the only command left here. On success it prints "null", the JSON for
    // "nothing stored".
    if (auto deleted = runtime::delete_stored_secrets(store); !deleted) return print_error(deleted.error());
    std::cout << "null\n";
    return k_ok;
}

}  // namespace korvelant::devtool
