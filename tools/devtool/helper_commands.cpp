// korvelant-devtool helper lease|config|routes|interface: the helper's tunnel pieces one at a time,
// as the session would run them, without root or a desktop program. The engine's pieces (stage,
// engine, diagnose, probe) are in helper_engine_commands.cpp.

#include <charconv>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "commands.hpp"
#include "korvelant/core/crypto.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/core/json.hpp"
#include "korvelant/helper/engine/engine_config.hpp"
#include "korvelant/helper/lease/lease_client.hpp"
#include "korvelant/helper/lease/lease_response.hpp"
#include "korvelant/helper/platform/routes.hpp"
#include "korvelant/helper/tunnel_interface.hpp"

namespace korvelant::devtool {

namespace {

namespace asio = boost::asio;
using protocol::TunnelError;

// Any malformed argument list prints this text through usage. The entries for stage, engine,
// diagnose and probe only point onward, because those commands are forwarded and keep their own
// usage text.
constexpr std::string_view k_usage_text =
    "helper lease|config|routes|interface|stage|engine|diagnose|probe ...\n"
    "  lease --base URL --token T --public-key B64 [--ca PEM]\n"
    "  config --lease FILE --private-key B64 --probe-port N --probe-password TEXT [--now RFC3339]\n"
    "         [--route FILE] [--ipv6-route FILE]\n"
    "  routes [--route FILE] [--ipv6-route FILE]\n"
    "  interface NAME\n"
    "  stage|engine|diagnose|probe: korvelant-devtool helper <command> for their options";

// Failures go to standard output as one JSON line, the same stream as successful results, and the
// command returns k_failed. Bad arguments go through usage instead, which writes to standard error
// and returns k_usage.
int print_error(const TunnelError& error) {
    std::cout << protocol::to_json(error) << '\n';
    return k_failed;
}

// Each table is set only when its option was given; otherwise it keeps the RouteTables default.
// With no options, "routes" inspects whatever tables that default names.
helper::RouteTables route_tables(const Options& options) {
    helper::RouteTables tables;
    if (const auto f = options.find("route"); f != options.end()) tables.ipv4 = std::string{f->second};
    if (const auto f = options.find("ipv6-route"); f != options.end()) tables.ipv6 = std::string{f->second};
    return tables;
}

// Gives the signed difference, truncated toward zero by duration_cast. An instant 1500.9 ms ahead
// gives 1500. An instant already past gives a negative count.
std::int64_t milliseconds_until(core::MonotonicClock::time_point instant, core::MonotonicClock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(instant - now).count();
}

// A throw-away session request naming `base`, with a fresh session key: what the lease request
// validates before it sends anything.
protocol::SessionRequest session_request(std::string_view base, std::string_view token) {
    // Each call draws a new 32-byte random key. Only its base64 form goes into the request, as the
    // control nonce.
    core::SecretBytes key(32);
    core::random_bytes(key);
    protocol::SessionRequest request;
    request.control_port = 1;
    request.control_nonce = core::base64_encode_secret(key);
    request.device_token = core::SecretString{token};
    request.api_base_url = std::string{base};
    return request;
}

// Builds a program profile from the options, then creates a lease client. It runs the lease
// request as a coroutine on a one-thread io_context, and prints the lease with its deadline and
// renewal times relative to now.
int lease(Args rest) {
    const auto options = parse_options(rest, {"base", "token", "public-key", "ca"});
    // The base, token and public-key options are required. An unknown option, a missing value or a
    // duplicate makes parse_options fail, which also lands here.
    if (!options || !options->contains("base") || !options->contains("token") || !options->contains("public-key")) {
        return usage(k_usage_text);
    }
    protocol::ProgramProfile profile;
    profile.api_base_url = std::string{options->at("base")};
    // The optional --ca PEM is added as an extra trust anchor. An unreadable file is treated as a
    // usage error, not as a TunnelError.
    if (const auto ca = options->find("ca"); ca != options->end()) {
        const auto pem = helper::read_small_text_file(std::string{ca->second});
        if (!pem) return usage("helper lease: cannot read " + std::string{ca->second});
        profile.extra_trust_anchor_pem = *pem;
    }
    auto client = helper::make_lease_client(profile);
    if (!client) return print_error(client.error());
    const auto request = session_request(profile.api_base_url, options->at("token"));
    const std::string_view public_key = options->at("public-key");
    // The same clock is handed to the request and read again afterwards, so the deadline and
    // renewal times can be compared with its monotonic time.
    core::ServerClock clock;

    // The concurrency hint is 1. The coroutine runs on this thread inside context.run().
    asio::io_context context{1};
    std::optional<std::expected<helper::TunnelLease, TunnelError>> outcome;
    asio::co_spawn(context, helper::request_tunnel_lease(*client, request, public_key, clock),
                   [&](std::exception_ptr error, std::expected<helper::TunnelLease, TunnelError> result) {
                       if (error) std::rethrow_exception(error);
                       outcome = std::move(result);
                   });
    context.run();
    // Without an exception the handler has set outcome by the time run() returns, so dereferencing
    // it here relies on that.
    if (!*outcome) return print_error(outcome->error());

    const auto now = clock.monotonic_now();
    core::json::Writer out;
    // Output shape: {"lease": {...}, "deadline_in_ms": N, "renew_in_ms": N}. Both numbers are
    // measured from `now`, so either may be negative if that instant has already passed.
    out.begin_object().key("lease");
    helper::write_json(out, **outcome);
    out.key("deadline_in_ms").number(milliseconds_until((*outcome)->deadline, now));
    out.key("renew_in_ms").number(milliseconds_until((*outcome)->renew_at, now));
    out.end_object();
    std::cout << out.take().view() << '\n';
    return k_ok;
}

// Reads a lease response from a file and decodes the private key and probe port. It builds the
// engine configuration for that time, applies the route tables and prints the serialized
// configuration.
int config(Args rest) {
    const auto options = parse_options(
        rest, {"lease", "private-key", "probe-port", "probe-password", "now", "route", "ipv6-route"});
    if (!options || !options->contains("lease") || !options->contains("private-key") ||
        !options->contains("probe-port") || !options->contains("probe-password")) {
        return usage(k_usage_text);
    }
    const auto text = helper::read_small_text_file(std::string{options->at("lease")});
    if (!text) return usage("helper config: cannot read " + std::string{options->at("lease")});
    const auto lease = helper::read_tunnel_lease_response(*text);
    if (!lease) return usage("helper config: the lease file is not a lease: " + lease.error().message);
    const auto key = protocol::decode_key32(options->at("private-key"));
    if (!key) return usage("helper config: --private-key must be base64 of 32 bytes");
    // from_chars into a uint16_t rejects signs, other non-digits, trailing text and values over
    // 65535. For example, "70000" is out of range and "80x" leaves text unparsed; both end in
    // usage. "0" is accepted here.
    const std::string_view port_text = options->at("probe-port");
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc{} || end != port_text.data() + port_text.size()) {
        return usage("helper config: --probe-port must be a port number");
    }
    // Without --now, the time comes from the lease's own issued_at rather than the system clock.
    // --now overrides it with any RFC 3339 time.
    core::UtcTime now = lease->issued_at;
    if (const auto given = options->find("now"); given != options->end()) {
        const auto parsed = core::parse_rfc3339(given->second);
        if (!parsed) return usage("helper config: --now must be an RFC 3339 time");
        now = *parsed;
    }

    // The interface name is always helper::k_interface_name. The decoded key is passed as exactly
    // 32 bytes.
    auto built = helper::build_engine_config(*lease, now, helper::PrivateKeyBytes{key->data(), 32},
                                             helper::k_interface_name, port, options->at("probe-password"));
    if (!built) return print_error(built.error());
    // Routes are adjusted after the configuration is built, using only the tables named by --route
    // and --ipv6-route.
    helper::adjust_engine_config(*built, route_tables(*options));
    const auto bytes = helper::serialize_engine_config(*built);
    // A serialization failure carries no detail, so it is reported as an engine failure at
    // engine_stage.
    if (!bytes) return print_error(TunnelError::of(protocol::TunnelFailureKind::engine, protocol::TunnelStage::engine_stage));
    std::cout << bytes->view() << '\n';
    return k_ok;
}

// Output shape: {"ipv6_default_route": bool, "ipv4_default_interface": string or null}. Only bad
// options fail; the inspection itself has no error path here.
int routes(Args rest) {
    const auto options = parse_options(rest, {"route", "ipv6-route"});
    if (!options) return usage(k_usage_text);
    const auto found = helper::inspect_default_routes(route_tables(*options));
    core::json::Writer out;
    out.begin_object().key("ipv6_default_route").boolean(found.ipv6_default_route).key("ipv4_default_interface");
    if (found.ipv4_default_interface) {
        out.string(*found.ipv4_default_interface);
    } else {
        out.null();
    }
    out.end_object();
    std::cout << out.take().view() << '\n';
    return k_ok;
}

// Takes exactly one positional argument, the interface name. It prints {"absent":true} only when
// ensure_interface_absent succeeds; otherwise it prints the error.
int interface(Args rest) {
    if (rest.size() != 1) return usage(k_usage_text);
    if (auto absent = helper::ensure_interface_absent(rest[0]); !absent) return print_error(absent.error());
    std::cout << R"({"absent":true})" << '\n';
    return k_ok;
}

}  // namespace

// The first word picks the subcommand and the rest is passed on unchanged. The four engine words
// go to helper_engine_command, and any other word prints usage.
int helper_command(Args args) {
    if (args.empty()) return usage(k_usage_text);
    const std::string_view command = args.front();
    const Args rest = args.subspan(1);
    if (command == "lease") return lease(rest);
    if (command == "config") return config(rest);
    if (command == "routes") return routes(rest);
    if (command == "interface") return interface(rest);
    if (command == "stage" || command == "engine" || command == "diagnose" || command == "probe") {
        return helper_engine_command(command, rest);
    }
    return usage(k_usage_text);
}

}  // namespace korvelant::devtool
