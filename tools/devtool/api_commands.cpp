// korvelant-devtool api policy|start|poll|refresh: one call of the service API, printed as
// {"result": RECORD, "server_now": TIME|null} or {"error": API_ERROR, "server_now": TIME|null}.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "commands.hpp"
#include "korvelant/core/json.hpp"
#include "korvelant/desktop/startup/environment.hpp"
#include "korvelant/desktop/startup/runtime_config.hpp"
#include "korvelant/runtime/platform/linux_platform.hpp"
#include "korvelant/runtime/session/api_session.hpp"
#include "korvelant/runtime/session/device_name.hpp"

namespace korvelant::devtool {
namespace {

constexpr std::string_view k_usage_text =
    "api policy|start|poll|refresh [--base URL] [--ca PEM] [--token T] [--pairing-id ID] [--poll-token T]";

// Builds one JSON object: the record under "result" or the API error's own JSON under "error",
// then "server_now" as RFC 3339 text from the session's server clock, or null when that clock has
// no time to give. Answers k_ok or k_failed, so the exit code follows the call's outcome.
template <class Record>
int print(const runtime::ApiSession& session, const std::expected<Record, runtime::ApiError>& outcome) {
    core::json::Writer w{true};
    w.begin_object();
    if (outcome) {
        // raw() inserts the record's JSON as it is, not quoted as a string.
        w.key("result").raw(runtime::to_json(*outcome).view());
    } else {
        w.key("error").raw(outcome.error().to_json());
    }
    w.key("server_now");
    if (const auto now = session.server_clock()->server_now()) {
        w.string(core::format_rfc3339(*now));
    } else {
        w.null();
    }
    w.end_object();
    std::cout << w.take().view() << '\n';
    return outcome ? k_ok : k_failed;
}

}  // namespace

int api_command(Args args) {
    if (args.empty()) return usage(k_usage_text);
    const std::string_view call = args.front();
    std::map<std::string_view, std::string_view> options;
    // Options come in name/value pairs after the call name, e.g. "poll --pairing-id X --poll-token
    // Y" reads i=1 and i=3; a name with no value or an unknown name is a usage error. A repeated
    // name keeps its last value.
    for (std::size_t i = 1; i < args.size(); i += 2) {
        const auto name = args[i];
        if (i + 1 >= args.size() || !(name == "--base" || name == "--ca" || name == "--token" ||
                                      name == "--pairing-id" || name == "--poll-token")) {
            return usage(k_usage_text);
        }
        options[name] = args[i + 1];
    }

    const auto env = desktop::process_environment();
    const auto profile = protocol::production_profile();
    // --base takes precedence; without it, read_base_url gets KORVELANT_API_URL and the production
    // profile's API URL.
    const std::string base = options.contains("--base") ? std::string{options["--base"]}
                                                        : desktop::read_base_url(env, "KORVELANT_API_URL", profile.api_base_url);
    // The portal URL has no option and is always resolved from KORVELANT_WEB_URL and the profile.
    const std::string portal = desktop::read_base_url(env, "KORVELANT_WEB_URL", profile.portal_base_url);
    runtime::ApiSessionOptions session_options;
    if (options.contains("--ca")) {
        std::ifstream file{std::string{options["--ca"]}};
        std::ostringstream pem;
        pem << file.rdbuf();
        // The read happens first, so this check catches a file that could not be opened; that case
        // exits with k_usage, not k_failed.
        if (!file) {
            std::cerr << "cannot read " << options["--ca"] << '\n';
            return k_usage;
        }
        session_options.extra_trust_anchor_pem = pem.str();
    }
    const runtime::ApiSession session{base, portal, std::move(session_options)};
    const std::string app_version{desktop::k_app_version};

    // Each call is chosen by name; any other name falls through to the usage answer at the end.
    if (call == "policy") return print(session, session.request_client_policy());
    if (call == "start") {
        runtime::PairingStartRequest request;
        // Start fills in the fingerprint and arch from the Linux platform adapter and the device
        // name from the environment's variables.
        const auto platform = runtime::make_linux_platform();
        request.device_fingerprint = platform->device_fingerprint();
        request.device_name = runtime::pairing_device_name(env.variable);
        request.platform = "linux";
        request.arch = platform->arch();
        request.app_version = app_version;
        return print(session, session.request_pairing_start(request));
    }
    if (call == "poll") {
        if (!options.contains("--pairing-id") || !options.contains("--poll-token")) return usage(k_usage_text);
        // A malformed id is a usage error and sends no request.
        const auto id = core::Uuid::parse(options["--pairing-id"]);
        if (!id) return usage("api poll: --pairing-id must be a UUID");
        return print(session, session.request_pairing_poll(*id, core::SecretString{options["--poll-token"]}));
    }
    if (call == "refresh") {
        // Refresh sends the token with the program's own k_app_version.
        if (!options.contains("--token")) return usage(k_usage_text);
        return print(session, session.request_lease_refresh(core::SecretString{options["--token"]}, app_version));
    }
    return usage(k_usage_text);
}

}  // namespace korvelant::devtool
