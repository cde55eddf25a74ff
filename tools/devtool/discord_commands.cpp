/*
 * Runs the devtool's discord subcommands against the Linux desktop platform and prints each
 * outcome as JSON. Every operation becomes a Step holding its JSON text and a success flag, and
 * print joins the steps and turns any failure into k_failed. Most subcommands run one platform
 * call and take no further arguments. stop parses paired options, asks the platform to stop the
 * given process for recovery, then runs each --then step in order on the same platform object and
 * prints all results as one JSON array.
 */
#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "korvelant/core/json.hpp"
#include "korvelant/runtime/platform/linux_platform.hpp"

namespace korvelant::devtool {

namespace {

using runtime::DesktopPlatform;
using runtime::DiscordProcessError;

// Printed by every malformed invocation, whichever subcommand it names.
constexpr std::string_view k_discord_usage =
    "discord compat|fingerprint|scan|launch|launch-direct|recovery-status|clear-recovery\n"
    "       korvelant-devtool discord stop --pid P --start-time T --wait-ms W "
    "[--then recovery-status|clear-recovery]...";

// ok defaults to true, so a brace-initialised Step such as {"null"} counts as a success; only
// error_step sets it false.
struct Step {
    std::string json;
    bool ok = true;
};

// Wraps the rendered error as {"error": ...} and marks the step failed, so print returns k_failed
// for it.
Step error_step(const DiscordProcessError& error) {
    core::json::Writer w;
    w.begin_object().key("error").string(error.render()).end_object();
    return {w.take_string(), false};
}

// Accepts only when from_chars consumes the whole text: "12x" stops at the x and fails, and ""
// fails, as does "4294967296" for a uint32_t because it is out of range.
template <class T>
bool parse_number(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

Step recovery_status(const DesktopPlatform& platform) {
    // Errors from the platform become an error step; otherwise the object carries the state's wire
    // name and the cancelled flag.
    const auto status = platform.recovery_exit_status();
    if (!status) return error_step(status.error());
    core::json::Writer w;
    w.begin_object()
        .key("state").string(runtime::wire_name(status->state))
        .key("cancelled").boolean(status->cancelled)
        .end_object();
    return {w.take_string()};
}

// A successful void result prints as the JSON literal null.
Step unit_result(const std::expected<void, DiscordProcessError>& result) {
    if (!result) return error_step(result.error());
    return {"null"};
}

Step scan(const DesktopPlatform& platform) {
    const auto found = platform.discord_processes();
    if (!found) return error_step(found.error());
    // The outer expected holds a lookup failure and the inner optional is empty when no process
    // was found; that case prints null rather than an object.
    if (!*found) return {"null"};
    core::json::Writer w;
    w.begin_object().key("pac_url");
    if ((*found)->pac_url) {
        w.string(*(*found)->pac_url);
    } else {
        w.null();
    }
    w.key("start_time").number((*found)->start_time).key("pid").number((*found)->pid).end_object();
    return {w.take_string()};
}

// Steps are joined with commas and bracketed only when as_array is set, so callers pass a single
// step when it is false. ok is the AND of all steps: a successful stop followed by a failed
// recovery-status still exits k_failed.
int print(const std::vector<Step>& steps, bool as_array) {
    bool ok = true;
    std::string out = as_array ? "[" : "";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i) out += ",";
        out += steps[i].json;
        ok = ok && steps[i].ok;
    }
    if (as_array) out += "]";
    std::cout << out << '\n';
    return ok ? k_ok : k_failed;
}

// stop --pid P --start-time T --wait-ms W, then the --then steps in order on the same adapter.
int stop_command(const DesktopPlatform& platform, Args args) {
    // Each optional records whether its option was seen; a repeated option overwrites the earlier
    // value.
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> start_time;
    std::optional<std::uint64_t> wait_ms;
    std::vector<std::string_view> then;
    // Options come in name/value pairs, so an odd trailing name goes to usage.
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage(k_discord_usage);
        const auto name = args[i];
        const auto value = args[i + 1];
        if (name == "--pid") {
            if (std::uint32_t v = 0; parse_number(value, v)) pid = v;
            else return usage(k_discord_usage);
        } else if (name == "--start-time") {
            if (std::uint64_t v = 0; parse_number(value, v)) start_time = v;
            else return usage(k_discord_usage);
        } else if (name == "--wait-ms") {
            // The wait is capped at 86,400,000 ms, which is one day.
            if (std::uint64_t v = 0; parse_number(value, v) && v <= 86'400'000) wait_ms = v;
            else return usage(k_discord_usage);
        } else if (name == "--then" && (value == "recovery-status" || value == "clear-recovery")) {
            then.push_back(value);
        } else {
            return usage(k_discord_usage);
        }
    }
    if (!pid || !start_time || !wait_ms) return usage(k_discord_usage);

    std::vector<Step> steps;
    // Only the pid and start time come from the command line, so the optional first member is left
    // empty.
    const runtime::DiscordProcess process{std::nullopt, *start_time, *pid};
    const auto outcome =
        platform.stop_discord_for_recovery(process, std::chrono::milliseconds(*wait_ms), runtime::CancelToken{});
    if (outcome) {
        core::json::Writer w;
        w.begin_object().key("outcome").string(runtime::wire_name(*outcome)).end_object();
        steps.push_back({w.take_string()});
    } else {
        steps.push_back(error_step(outcome.error()));
    }
    // The --then steps run even when the stop failed, and each one adds its own step.
    for (const auto step : then) {
        steps.push_back(step == "recovery-status" ? recovery_status(platform) : unit_result(platform.clear_recovery()));
    }
    // Without --then steps the output is a single object rather than a one-element array.
    return print(steps, !then.empty());
}

}  // namespace

int discord_command(Args args) {
    if (args.empty()) return usage(k_discord_usage);
    // A new platform is made for each invocation; stop receives the remaining arguments, and every
    // other subcommand refuses any.
    const auto platform = runtime::make_linux_platform();
    const auto command = args.front();
    const auto rest = args.subspan(1);
    if (command == "stop") return stop_command(*platform, rest);
    if (!rest.empty()) return usage(k_discord_usage);
    if (command == "compat") return print({{runtime::to_json(platform->compatibility())}}, false);
    if (command == "fingerprint") {
        const auto fingerprint = platform->device_fingerprint();
        core::json::Writer w;
        w.begin_object().key("device_fingerprint");
        if (fingerprint) {
            w.string(*fingerprint);
        } else {
            w.null();
        }
        w.end_object();
        return print({{w.take_string()}}, false);
    }
    if (command == "scan") return print({scan(*platform)}, false);
    if (command == "launch") return print({unit_result(platform->launch_discord())}, false);
    if (command == "launch-direct") return print({unit_result(platform->launch_discord_direct())}, false);
    if (command == "recovery-status") return print({recovery_status(*platform)}, false);
    if (command == "clear-recovery") return print({unit_result(platform->clear_recovery())}, false);
    return usage(k_discord_usage);
}

}  // namespace korvelant::devtool
