// korvelant-devtool helper stage|engine|diagnose|probe: the helper's engine pieces one at a time, as
// the session runs them: staging (root), one engine run from staging to release (root), the
// diagnosis of error output read from standard input, and the tunnel probes against a SOCKS port.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "commands.hpp"
#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/json.hpp"
#include "korvelant/helper/engine/engine_config.hpp"
#include "korvelant/helper/engine/process.hpp"
#include "korvelant/helper/engine/staging.hpp"
#include "korvelant/helper/engine_diagnostics/diagnostics.hpp"
#include "korvelant/helper/platform/routes.hpp"
#include "korvelant/helper/probe/probes.hpp"
#include "korvelant/protocol/session_request.hpp"

namespace korvelant::devtool {

namespace {

namespace asio = boost::asio;
using protocol::TunnelError;
using protocol::TunnelStage;

// Printed through usage when the arguments of any of the four commands do not fit.
constexpr std::string_view k_engine_usage_text =
    "helper stage|engine|diagnose|probe ...\n"
    "  stage --config F [--source-dir D] [--stage-root R] [--manifest M] [--keep]\n"
    "  engine check|run --config F --private-key B64 --probe-password T [--source-dir D] [--stage-root R]\n"
    "         [--manifest M] [--watch-ms N]\n"
    "  diagnose [--redact TEXT]...   (engine error output on standard input)\n"
    "  probe --port N --password T [--ca PEM] [--limit-ms N]";
// read_config asks for one byte more than this 1 MiB limit so an oversized file is noticed rather
// than silently truncated. For example, a 1048577-byte file reads back 1048577 bytes, which is
// over the limit, so nullopt.
constexpr std::size_t k_max_config_bytes = std::size_t{1} << 20;
// The pause between exit-status checks. With the default 10000 ms watch, that is about 100 checks.
constexpr auto k_poll_pause = std::chrono::milliseconds(100);

// Prints the error as one JSON line on standard output and returns k_failed.
int print_error(const TunnelError& error) {
    std::cout << protocol::to_json(error) << '\n';
    return k_failed;
}

// The whole text must be digits forming one number. Empty text, trailing characters and
// out-of-range values all give nullopt. For example, number_of<std::uint16_t>("65536") fails with
// result_out_of_range.
template <class Number>
std::optional<Number> number_of(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The engine configuration is a secret: it is read into a wiped buffer.
std::optional<core::SecretString> read_config(std::string_view path) {
    // The descriptor is closed when `file` leaves scope. A missing or unreadable path gives
    // nullopt.
    const core::UniqueFd file{::open(std::string{path}.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!file) return std::nullopt;
    auto text = core::read_at_most(file.get(), k_max_config_bytes + 1);
    // An empty file passes; only a read failure or more than k_max_config_bytes bytes is rejected.
    if (!text || text->size() > k_max_config_bytes) return std::nullopt;
    return std::move(*text);
}

// `--keep` is a flag; the rest are "--name value" pairs.
Args without_flag(Args args, std::string_view flag, std::vector<std::string_view>& storage, bool& seen) {
    // The returned span views `storage`, so the caller's vector must outlive it. `seen` is only
    // ever set, never cleared, so the caller starts it at false. Every occurrence is dropped
    // wherever it stands: "--config F --keep --stage-root R" becomes "--config F --stage-root R".
    storage.clear();
    for (const auto arg : args) {
        if (arg == flag) {
            seen = true;
        } else {
            storage.push_back(arg);
        }
    }
    return Args{storage};
}

// Options not given leave the StageSettings defaults. Only an unreadable manifest file makes this
// fail.
std::optional<helper::StageSettings> stage_settings(const Options& options) {
    helper::StageSettings settings;
    if (const auto f = options.find("stage-root"); f != options.end()) settings.stage_root = std::string{f->second};
    if (const auto f = options.find("source-dir"); f != options.end()) settings.source_dir = std::string{f->second};
    if (const auto f = options.find("manifest"); f != options.end()) {
        auto text = helper::read_small_text_file(std::string{f->second});
        if (!text) return std::nullopt;
        settings.manifest_text = std::move(*text);
    }
    return settings;
}

// Staging as the supervisor reports it: a failure without a stage gets `engine_stage`.
std::expected<helper::StagedEngine, TunnelError> stage(core::SecretString config, const helper::StageSettings& settings) {
    // Errors that already carry a stage, and successes, pass through unchanged.
    auto staged = helper::stage_engine(std::move(config), settings);
    if (!staged && !staged.error().stage) return std::unexpected(staged.error().with_stage(TunnelStage::engine_stage));
    return staged;
}

// Reads the secret configuration and stages the engine with the given settings. It prints the
// session directory, engine path and configuration path as JSON.
int stage_command(Args rest) {
    std::vector<std::string_view> storage;
    bool keep = false;
    const auto options =
        parse_options(without_flag(rest, "--keep", storage, keep), {"config", "source-dir", "stage-root", "manifest"});
    if (!options || !options->contains("config")) return usage(k_engine_usage_text);
    auto config = read_config(options->at("config"));
    if (!config) return usage("helper stage: cannot read " + std::string{options->at("config")});
    const auto settings = stage_settings(*options);
    if (!settings) return usage("helper stage: cannot read the manifest");

    auto staged = stage(std::move(*config), *settings);
    if (!staged) return print_error(staged.error());
    // The retain flag is set on a successful staging, before `staged` is destroyed when this
    // function returns.
    if (keep) staged->set_retain();
    core::json::Writer out;
    out.begin_object()
        .key("session_dir").string(staged->session_dir())
        .key("engine_path").string(staged->engine_path())
        .key("config_path").string(staged->config_path())
        .end_object();
    std::cout << out.take().view() << '\n';
    return k_ok;
}

// Every output key gets a value: the error object, or JSON null when there is none.
void optional_error(core::json::Writer& out, const std::optional<TunnelError>& error) {
    if (error) {
        protocol::write_json(out, *error);
    } else {
        out.null();
    }
}

// The first word must be the check or run mode; the options follow it. The command stages the
// engine, starts it, watches it for --watch-ms, stops it and prints one JSON report.
int engine_command_run(Args rest) {
    if (rest.empty() || (rest[0] != helper::k_check_mode && rest[0] != helper::k_run_mode)) {
        return usage(k_engine_usage_text);
    }
    const std::string_view mode = rest[0];
    const bool check = mode == helper::k_check_mode;
    const auto options = parse_options(rest.subspan(1), {"config", "private-key", "probe-password", "source-dir",
                                                         "stage-root", "manifest", "watch-ms"});
    if (!options || !options->contains("config") || !options->contains("private-key") ||
        !options->contains("probe-password")) {
        return usage(k_engine_usage_text);
    }
    auto config = read_config(options->at("config"));
    if (!config) return usage("helper engine: cannot read " + std::string{options->at("config")});
    const auto key = protocol::decode_key32(options->at("private-key"));
    if (!key) return usage("helper engine: --private-key must be base64 of 32 bytes");
    const auto settings = stage_settings(*options);
    if (!settings) return usage("helper engine: cannot read the manifest");
    // The default watch is 10 s. With --watch-ms 0, watch_end equals the start time, so the loop
    // reads the exit status once and then breaks.
    std::chrono::milliseconds watch{10000};
    if (const auto f = options->find("watch-ms"); f != options->end()) {
        const auto ms = number_of<std::uint32_t>(f->second);
        if (!ms) return usage("helper engine: --watch-ms must be a number of milliseconds");
        watch = std::chrono::milliseconds(*ms);
    }

    auto staged = stage(std::move(*config), *settings);
    if (!staged) return print_error(staged.error());
    const auto command = helper::engine_command(*staged, mode);
    std::expected<helper::EngineChild, TunnelError> child;
    // Check mode starts the process directly and maps an OS failure to engine_check. Run mode uses
    // spawn_engine and tags its failure with engine_spawn.
    if (check) {
        auto started = helper::start_engine_process(command);
        if (!started) return print_error(helper::engine_os_failure(started.error(), TunnelStage::engine_check));
        child = std::move(*started);
    } else {
        child = helper::spawn_engine(command);
        if (!child) return print_error(child.error().with_stage(TunnelStage::engine_spawn));
    }
    // The process takes ownership of the staged engine. From here on the session directory and
    // retain flag are read through process.staged().
    helper::EngineProcess process{std::move(*staged),
                                  helper::key_material_from_bytes(helper::PrivateKeyBytes{key->data(), 32},
                                                                  options->at("probe-password"))};
    // The child is recorded first because both the stderr reader and the pid lookup just below
    // read it from `process`.
    process.record_child(std::move(*child));
    // The reader is tagged with the same stage as the mode, matching the stage used for start
    // failures above.
    const auto reader = helper::spawn_engine_stderr_reader(process, check ? TunnelStage::engine_check : TunnelStage::engine_spawn);
    if (!reader) return print_error(reader.error());
    const pid_t pid = *process.pid();

    std::optional<TunnelError> exit;
    const auto watch_end = std::chrono::steady_clock::now() + watch;
    for (;;) {
        // An error from engine_exit_status ends the watch early and is reported under "exit".
        // Otherwise the loop polls until watch_end.
        auto status = helper::engine_exit_status(process);
        if (!status) {
            exit = std::move(status.error());
            break;
        }
        if (std::chrono::steady_clock::now() >= watch_end) break;
        std::this_thread::sleep_for(k_poll_pause);
    }
    // A diagnostic snapshot is taken only when the engine is still running at the end of the
    // watch. After an early exit, "exit" carries the error instead.
    const auto running_diagnostic = exit ? std::nullopt : helper::snapshot_engine_diagnostic(process);
    // Only the stop call is timed, with steady_clock; the result is reported as stop_ms.
    const auto stop_start = std::chrono::steady_clock::now();
    const auto stopped = helper::stop_engine(process);
    const auto stop_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop_start).count();

    core::json::Writer out;
    out.begin_object().key("session_dir").string(process.staged().session_dir());
    out.key("pid").number(static_cast<std::int64_t>(pid));
    out.key("exit");
    optional_error(out, exit);
    out.key("running_diagnostic");
    if (running_diagnostic) {
        protocol::write_json(out, *running_diagnostic);
    } else {
        out.null();
    }
    out.key("stop");
    optional_error(out, stopped ? std::nullopt : std::optional<TunnelError>{stopped.error()});
    out.key("stop_ms").number(static_cast<std::int64_t>(stop_ms));
    out.key("retained").boolean(process.staged().retain());
    out.end_object();
    std::cout << out.take().view() << '\n';
    // The command returns k_ok even when "exit" or "stop" hold errors; those failures appear only
    // in the JSON.
    return k_ok;
}

// Arguments must be "--redact value" pairs, each value added to the redaction list. "--redact a
// --redact b" gives two values; a lone trailing "--redact" or any other word prints usage.
int diagnose_command(Args rest) {
    helper::RedactionValues values;
    for (std::size_t i = 0; i < rest.size(); i += 2) {
        if (rest[i] != "--redact" || i + 1 >= rest.size()) return usage(k_engine_usage_text);
        values.emplace_back(rest[i + 1]);
    }
    // Standard input is duplicated onto a descriptor of 3 or above with close-on-exec. Closing it
    // through UniqueFd therefore leaves descriptor 0 itself open.
    core::UniqueFd input{::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)};
    if (!input) return usage("helper diagnose: no standard input");
    auto slot = std::make_shared<helper::EngineDiagnosticSlot>();
    // The reader runs on this thread with a fresh slot and an unused promise. The snapshot below
    // is taken only after it returns.
    helper::read_engine_stderr(std::move(input), std::move(values), slot, std::promise<void>{});
    core::json::Writer out;
    // Prints the diagnostic object, or null when the slot holds none.
    if (const auto diagnostic = helper::snapshot_engine_diagnostic(*slot)) {
        protocol::write_json(out, *diagnostic);
    } else {
        out.null();
    }
    std::cout << out.take().view() << '\n';
    return k_ok;
}

int probe_command(Args rest) {
    const auto options = parse_options(rest, {"port", "password", "ca", "limit-ms"});
    if (!options || !options->contains("port") || !options->contains("password")) return usage(k_engine_usage_text);
    const auto port = number_of<std::uint16_t>(options->at("port"));
    // Unlike config's --probe-port, 0 is rejected here, so the port is 1 to 65535.
    if (!port || *port == 0) return usage("helper probe: --port must be a port number");
    helper::ProbeSettings settings;
    if (const auto f = options->find("ca"); f != options->end()) {
        auto pem = helper::read_small_text_file(std::string{f->second});
        if (!pem) return usage("helper probe: cannot read " + std::string{f->second});
        settings.extra_trust_anchor_pem = std::move(*pem);
    }
    // Without --limit-ms, the limit keeps the ProbeSettings default.
    if (const auto f = options->find("limit-ms"); f != options->end()) {
        const auto ms = number_of<std::uint32_t>(f->second);
        if (!ms) return usage("helper probe: --limit-ms must be a number of milliseconds");
        settings.limit = std::chrono::milliseconds(*ms);
    }
    const core::SecretString password{options->at("password")};

    // Uses the same single-thread coroutine run as lease. An exception is rethrown out of run();
    // otherwise outcome holds the probe result.
    asio::io_context context{1};
    std::optional<std::expected<void, TunnelError>> outcome;
    asio::co_spawn(context, helper::run_tunnel_probes(password, *port, settings),
                   [&](std::exception_ptr error, std::expected<void, TunnelError> result) {
                       if (error) std::rethrow_exception(error);
                       outcome = std::move(result);
                   });
    context.run();
    if (!*outcome) return print_error(outcome->error());
    // Printed only when every probe in run_tunnel_probes succeeded.
    std::cout << R"({"verified":true})" << '\n';
    return k_ok;
}

}  // namespace

// The caller forwards only these four words; any other word still prints this file's usage text.
int helper_engine_command(std::string_view command, Args rest) {
    if (command == "stage") return stage_command(rest);
    if (command == "engine") return engine_command_run(rest);
    if (command == "diagnose") return diagnose_command(rest);
    if (command == "probe") return probe_command(rest);
    return usage(k_engine_usage_text);
}

}  // namespace korvelant::devtool
