// korvelant-devtool controller run: the real controller driven from a shell, one command a line.
//
//   korvelant-devtool controller run --dir DIR --base URL [--ca PEM] [--portal URL]
//                                    [--app-version V] [--open-fails TEXT] [--discord-launcher PATH]
//                                    [--runtime]
//
// It builds the controller as the desktop program does (the real API session, trusting --ca as
// well, the Linux platform adapter, the Secret Service), except that the session and the controller
// read one manual clock, every wait of the controller is on that clock, the privileged session is a
// scripted fake, and the window shell is a printer: its tray starts at "korvelant — Não ativado".
// With --discord-launcher the platform adapter knows that one native launcher instead of the
// installed places. Start-up runs first and answers as command `initialize`; with --runtime it runs
// as the runtime task's start and the first tick follows at once. Then each line of standard input
// is one command (flags as key=value words, B true or false, absent means false):
//
//   get_snapshot | status | start_pairing | poll_pairing | cancel_pairing | open_portal_url TARGET
//   refresh_policy [force] | refresh_lease [force] | inspect | wait | quit
//   discord_setup consent=B relaunch_allowed=B | maintain_discord consent=B
//   sign_out | get_diagnostics | quit_app | restore_direct_and_quit | echo TEXT
//   configure_discord | check_connection | check_compatibility
//   advance <N>ms|<N>s   runs every wait on the clock that falls due, in deadline order, letting the
//                        controller settle after each; the clock ends N later
//   tunnel start=verified|fail|hang [TUNNEL_ERROR]   how session starts answer from now on
//   tunnel check=verified|fail|hang [TUNNEL_ERROR]   how session checks answer
//   tunnel status=TUNNEL_STATUS                      what a running session's status says
//   tunnel finish                                    ends hanging starts (verified) and checks
//
// `discord_setup` runs the setup with the current cancel token and applies its outcome, as the
// connection upkeep does, and answers the outcome; it and `maintain_discord` then publish the
// snapshot. One process keeps the platform's restart bookkeeping from one command to the next; an
// exit command prints {"exit_requested":CODE} and the driver keeps reading. `echo` answers its text,
// so a script can mark its place.
//
// Settled: every task finished or waiting on the clock, on a scripted hang or on a lock held by
// such a task; service calls and blocking work are waited for. The driver settles before it reads
// each line. Ticks run only with --runtime, and print {"tick":MS} (ms of the clock since the start).
// The fake session prints {"tunnel":"start",...}, {"tunnel":"check"}, {"tunnel":"stop"} and
// {"tunnel":"released"}.
//
// A leading `&` runs the command in the background; `wait` waits for every background command.
// Output is JSON lines: {"published":SNAPSHOT}, {"tray":TEXT}, {"opened":URL}, and one answer per
// command once it finishes, after the lines it caused:
//   {"command":NAME,"ok":true,"answer":VALUE} or {"command":NAME,"ok":false,"error":TEXT|API_ERROR}.
// `inspect` shows the authorisation's bookkeeping, never a token.

#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "commands.hpp"
#include "controller/scripted_tunnel.hpp"
#include "settle.hpp"
#include "korvelant/core/json.hpp"
#include "korvelant/desktop/startup/environment.hpp"
#include "korvelant/desktop/startup/runtime_config.hpp"
#include "korvelant/runtime/controller/client_policy.hpp"
#include "korvelant/runtime/controller/commands.hpp"
#include "korvelant/runtime/controller/discord_setup.hpp"
#include "korvelant/runtime/controller/restart_upkeep.hpp"
#include "korvelant/runtime/controller/lease_refresh.hpp"
#include "korvelant/runtime/controller/relay_route.hpp"
#include "korvelant/runtime/controller/runtime_loop.hpp"
#include "korvelant/runtime/controller/wait_source.hpp"
#include "korvelant/runtime/controller/startup.hpp"
#include "korvelant/runtime/platform/linux_platform.hpp"

namespace korvelant::devtool {

namespace {

namespace asio = boost::asio;

constexpr std::string_view k_usage_text =
    "controller run --dir DIR --base URL [--ca PEM] [--portal URL] [--app-version V] [--open-fails TEXT] "
    "[--discord-launcher PATH] [--runtime]";

// One JSON value a line, whole lines only, whoever prints.
class Printer {
public:
    void line(std::string_view json) {
        std::lock_guard lock{mutex_};
        std::cout << json << '\n' << std::flush;
    }
    void field(std::string_view key, std::string_view json_value) {
        core::json::Writer w;
        w.begin_object().key(key).raw(json_value).end_object();
        line(w.take().view());
    }

private:
    std::mutex mutex_;
};

std::string json_string(std::string_view text) {
    core::json::Writer w;
    w.string(text);
    return w.take_string();
}

// The window shell as a printer.
class PrintingShell final : public runtime::ShellPort {
public:
    PrintingShell(Printer& printer, std::optional<std::string> open_fails)
        : printer_(printer), open_fails_(std::move(open_fails)) {
        tray_.text = runtime::tray_text(runtime::k_not_activated_label);
    }

    runtime::TrayStatusRecord* tray_status() override { return &tray_; }
    void set_tray_text(std::string text) override { printer_.field("tray", json_string(text)); }
    std::expected<void, std::string> emit_event(std::string_view, std::string payload) override {
        printer_.field("published", payload);
        return {};
    }
    std::expected<void, std::string> open_url(std::string_view url) override {
        if (open_fails_) return std::unexpected(*open_fails_);
        printer_.field("opened", json_string(url));
        return {};
    }
    void request_exit(int code) override {
        core::json::Writer w;
        w.begin_object().key("exit_requested").number(static_cast<std::int64_t>(code)).end_object();
        printer_.line(w.take().view());
    }

private:
    Printer& printer_;
    std::optional<std::string> open_fails_;
    runtime::TrayStatusRecord tray_;
};

// A command's answer: the JSON of its value, or of its error.
struct Answer {
    bool ok = true;
    std::string json = "null";

    static Answer value(std::string json) { return {true, std::move(json)}; }
    static Answer text_error(std::string_view text) { return {false, json_string(text)}; }
    static Answer api_error(const runtime::ApiError& error) { return {false, error.to_json()}; }
};

Answer snapshot_answer(const runtime::SnapshotAnswer& answer) {
    if (!answer) return Answer::text_error(answer.error());
    return Answer::value(runtime::to_json(*answer));
}

Answer unit_answer(const std::expected<void, runtime::ApiError>& outcome) {
    if (!outcome) return Answer::api_error(outcome.error());
    return Answer::value("null");
}

struct Driver;
using AsyncHandler = std::function<asio::awaitable<Answer>(Driver&, std::string args)>;
using SyncHandler = std::function<Answer(Driver&, const std::string& args)>;

struct LineCommand {
    std::string_view name;
    AsyncHandler run_async;  // on the runtime
    SyncHandler run_sync;    // on the calling thread, as the shell's dispatcher thread would
};

using RuntimeExecutor = CountingExecutor<asio::io_context::executor_type>;
using PoolExecutor = CountingExecutor<asio::thread_pool::executor_type>;

// The service, each call counted as busy work while it is in flight.
class CountingService final : public runtime::ServiceApi {
public:
    CountingService(std::shared_ptr<runtime::ServiceApi> inner, std::shared_ptr<BusyCount> busy)
        : inner_(std::move(inner)), busy_(std::move(busy)) {}

    asio::awaitable<std::expected<runtime::PairingStartResponse, runtime::ApiError>> pairing_start(
        runtime::PairingStartRequest request) override {
        BusyToken busy{busy_};
        co_return co_await inner_->pairing_start(std::move(request));
    }
    asio::awaitable<std::expected<runtime::PairingPollResponse, runtime::ApiError>> pairing_poll(
        core::Uuid pairing_id, core::SecretString poll_token) override {
        BusyToken busy{busy_};
        co_return co_await inner_->pairing_poll(pairing_id, std::move(poll_token));
    }
    asio::awaitable<std::expected<runtime::LeaseRefreshResponse, runtime::ApiError>> lease_refresh(
        core::SecretString device_token, std::string app_version) override {
        BusyToken busy{busy_};
        co_return co_await inner_->lease_refresh(std::move(device_token), std::move(app_version));
    }
    asio::awaitable<std::expected<runtime::ClientPolicy, runtime::ApiError>> client_policy() override {
        BusyToken busy{busy_};
        co_return co_await inner_->client_policy();
    }
    const std::shared_ptr<core::ServerClock>& server_clock() const override { return inner_->server_clock(); }
    const std::string& portal_base_url() const override { return inner_->portal_base_url(); }

private:
    std::shared_ptr<runtime::ServiceApi> inner_;
    std::shared_ptr<BusyCount> busy_;
};

struct Driver {
    Printer printer;
    std::shared_ptr<PrintingShell> shell;
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
    const core::MonotonicClock::time_point start = clock->now();
    std::shared_ptr<runtime::ManualWaitSource> waits = runtime::ManualWaitSource::create(clock);
    std::shared_ptr<runtime::controller_test::ScriptedTunnelClient> tunnel =
        std::make_shared<runtime::controller_test::ScriptedTunnelClient>();
    std::shared_ptr<BusyCount> busy = std::make_shared<BusyCount>();
    asio::thread_pool pool{4};
    asio::io_context io{2};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    RuntimeExecutor executor{io.get_executor(), busy};
    std::vector<std::thread> threads;
    std::shared_ptr<runtime::DesktopController> controller;
    std::shared_ptr<runtime::DesktopRuntimeState> runtime;
    std::vector<std::future<void>> background;

    ~Driver() {
        // Tasks parked on the clock (the runtime's loop, a watcher) hold the controller and their
        // wait source in a cycle; ending their waits lets them unwind before the runtime stops.
        waits->release_all();
        settle();
        work.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
        pool.join();
    }

    void answer(std::string_view name, const Answer& answer) {
        core::json::Writer w;
        w.begin_object().key("command").string(name).key("ok").boolean(answer.ok);
        w.key(answer.ok ? "answer" : "error").raw(answer.json);
        w.end_object();
        printer.line(w.take().view());
    }

    void wait_background() {
        for (auto& task : background) task.get();
        background.clear();
    }

    void settle() { busy->wait_idle(); }

    // Moves the clock by `delta`, waking the waits in deadline order.
    void advance(std::chrono::nanoseconds delta) {
        const auto target = clock->now() + delta;
        settle();
        for (auto next = waits->next_deadline(); next && *next <= target; next = waits->next_deadline()) {
            waits->advance_to(*next);
            settle();
        }
        waits->advance_to(target);
        settle();
    }
};

std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text) {
    std::uint64_t scale = 0;
    if (text.ends_with("ms")) {
        scale = 1'000'000;
        text.remove_suffix(2);
    } else if (text.ends_with("s")) {
        scale = 1'000'000'000;
        text.remove_suffix(1);
    }
    std::uint64_t count = 0;
    if (scale == 0 || text.empty() || text.size() > 9) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        count = count * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return std::chrono::nanoseconds{static_cast<std::int64_t>(count * scale)};
}

// `start=...`, `check=...`, `status=...` or `finish`.
Answer script_tunnel(Driver& d, std::string_view args) {
    using runtime::controller_test::TunnelReply;
    using runtime::controller_test::TunnelScript;
    if (args == "finish") {
        d.tunnel->sessions->finish();
        return Answer::value("null");
    }
    const auto equals = args.find('=');
    if (equals == std::string_view::npos) return Answer::text_error("unknown tunnel script");
    const auto what = args.substr(0, equals);
    auto rest = args.substr(equals + 1);
    if (what == "status") {
        auto status = protocol::parse_tunnel_status(rest);
        if (!status) return Answer::text_error("invalid tunnel status");
        d.tunnel->set_status(std::move(*status));
        return Answer::value("null");
    }
    if (what != "start" && what != "check") return Answer::text_error("unknown tunnel script");
    const auto space = rest.find(' ');
    const auto reply_name = rest.substr(0, space);
    TunnelScript script;
    if (reply_name == "verified") {
        script.reply = TunnelReply::verified;
    } else if (reply_name == "hang") {
        script.reply = TunnelReply::hang;
    } else if (reply_name == "fail" && space != std::string_view::npos) {
        auto error = protocol::parse_tunnel_error(rest.substr(space + 1));
        if (!error) return Answer::text_error("invalid tunnel error");
        script.reply = TunnelReply::fail;
        script.error = std::move(*error);
    } else {
        return Answer::text_error("unknown tunnel reply");
    }
    if (what == "start") {
        d.tunnel->script_starts(std::move(script));
    } else {
        d.tunnel->script_checks(std::move(script));
    }
    return Answer::value("null");
}

bool force_flag(std::string_view args) { return args == "force"; }

// The key=value words of a line, each key one of `names` at most once, each value true or false.
std::expected<std::map<std::string, bool, std::less<>>, std::string> bool_flags(std::string_view args,
                                                                               std::initializer_list<std::string_view> names) {
    std::map<std::string, bool, std::less<>> flags;
    for (const auto name : names) flags.emplace(name, false);
    std::set<std::string, std::less<>> seen;
    std::istringstream words{std::string{args}};
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        const std::string key = word.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
        if (!flags.contains(key) || !seen.insert(key).second || (value != "true" && value != "false")) {
            return std::unexpected("bad flag: " + word);
        }
        flags[key] = value == "true";
    }
    return flags;
}

std::string outcome_json(const runtime::DiscordSetupOutcome& outcome) {
    core::json::Writer w;
    w.begin_object();
    w.key("status").string(runtime::wire_name(outcome.status));
    w.key("status_label").string(outcome.status_label);
    w.key("status_detail").string(outcome.status_detail);
    w.key("error_code").string_or_null(outcome.error_code);
    w.key("uses_route").boolean(outcome.uses_route);
    w.key("failed").boolean(outcome.failed);
    w.end_object();
    return w.take_string();
}

Answer exit_answer(const std::expected<void, std::string>& outcome) {
    return outcome ? Answer::value("null") : Answer::text_error(outcome.error());
}

void publish_current(Driver& d) { runtime::publish_snapshot(*d.runtime, *d.shell, d.controller->current_snapshot()); }

asio::awaitable<Answer> discord_setup(Driver& d, std::string args) {
    const auto flags = bool_flags(args, {"consent", "relaunch_allowed"});
    if (!flags) co_return Answer::text_error(flags.error());
    auto& controller = *d.controller;
    const auto outcome = co_await runtime::run_discord_setup(controller, controller.current_cancel_token(),
                                                             flags->at("consent"), flags->at("relaunch_allowed"));
    if (!outcome) co_return Answer::text_error(outcome.error());
    runtime::apply_discord_outcome(controller, *outcome);
    publish_current(d);
    co_return Answer::value(outcome_json(*outcome));
}

asio::awaitable<Answer> maintain_discord(Driver& d, std::string args) {
    const auto flags = bool_flags(args, {"consent"});
    if (!flags) co_return Answer::text_error(flags.error());
    const bool pending = co_await runtime::maintain_discord(*d.controller, flags->at("consent"));
    publish_current(d);
    co_return Answer::value(pending ? "true" : "false");
}

Answer inspect(Driver& d) {
    const auto state = d.controller->read_state();
    core::json::Writer w;
    w.begin_object();
    w.key("authorization_generation").number(state->authorization_generation);
    w.key("lease_active").boolean(state->lease_active);
    w.key("has_device_token").boolean(state->secrets.device_token.has_value());
    w.key("has_lease_token").boolean(state->secrets.lease_token.has_value());
    w.key("has_relay_route").boolean(runtime::has_relay_route(*state, d.controller->server_now()));
    w.key("relay_verified");
    if (state->relay_verified) {
        w.boolean(*state->relay_verified);
    } else {
        w.null();
    }
    w.key("cancel_token_cancelled").boolean(d.controller->current_cancel_token().is_cancelled());
    w.end_object();
    return Answer::value(w.take_string());
}

const std::vector<LineCommand>& line_commands() {
    static const std::vector<LineCommand> commands{
        {"get_snapshot", nullptr,
         [](Driver& d, const std::string&) {
             return Answer::value(runtime::to_json(runtime::command_get_snapshot(*d.runtime)));
         }},
        {"status", nullptr,
         [](Driver& d, const std::string&) { return Answer::value(json_string(runtime::command_status(*d.runtime))); }},
        {"start_pairing",
         [](Driver& d, std::string) -> asio::awaitable<Answer> {
             co_return snapshot_answer(co_await runtime::command_start_pairing(d.runtime, d.shell));
         },
         nullptr},
        {"poll_pairing",
         [](Driver& d, std::string) -> asio::awaitable<Answer> {
             co_return snapshot_answer(co_await runtime::command_poll_pairing(d.runtime, d.shell));
         },
         nullptr},
        {"cancel_pairing", nullptr,
         [](Driver& d, const std::string&) {
             return Answer::value(runtime::to_json(runtime::command_cancel_pairing(*d.runtime, *d.shell)));
         }},
        {"open_portal_url", nullptr,
         [](Driver& d, const std::string& target) {
             const auto opened = runtime::command_open_portal_url(*d.runtime, *d.shell, target);
             return opened ? Answer::value("null") : Answer::text_error(opened.error());
         }},
        {"refresh_policy",
         [](Driver& d, std::string args) -> asio::awaitable<Answer> {
             co_return unit_answer(co_await runtime::refresh_client_policy(*d.controller, force_flag(args)));
         },
         nullptr},
        {"refresh_lease",
         [](Driver& d, std::string args) -> asio::awaitable<Answer> {
             co_return unit_answer(co_await runtime::refresh_lease(*d.controller, force_flag(args)));
         },
         nullptr},
        {"inspect", nullptr, [](Driver& d, const std::string&) { return inspect(d); }},
        {"configure_discord",
         [](Driver& d, std::string) -> asio::awaitable<Answer> {
             co_return snapshot_answer(co_await runtime::command_configure_discord(d.runtime, d.shell));
         },
         nullptr},
        {"check_connection",
         [](Driver& d, std::string) -> asio::awaitable<Answer> {
             co_return snapshot_answer(co_await runtime::command_check_connection(d.runtime, d.shell));
         },
         nullptr},
        {"check_compatibility",
         [](Driver& d, std::string) -> asio::awaitable<Answer> {
             co_return snapshot_answer(co_await runtime::command_check_compatibility(d.runtime, d.shell));
         },
         nullptr},
        {"tunnel", nullptr, [](Driver& d, const std::string& args) { return script_tunnel(d, args); }},
        {"advance", nullptr,
         [](Driver& d, const std::string& args) {
             const auto delta = parse_duration(args);
             if (!delta) return Answer::text_error("invalid duration");
             d.advance(*delta);
             return Answer::value("null");
         }},
        {"discord_setup", discord_setup, nullptr},
        {"maintain_discord", maintain_discord, nullptr},
        {"sign_out",
         [](Driver& d, std::string) -> asio::awaitable<Answer> {
             co_return Answer::value(runtime::to_json(co_await runtime::command_sign_out(d.runtime, d.shell)));
         },
         nullptr},
        {"get_diagnostics",
         [](Driver& d, std::string) -> asio::awaitable<Answer> {
             co_return Answer::value(runtime::to_json(co_await runtime::command_get_diagnostics(d.runtime)));
         },
         nullptr},
        {"quit_app",
         [](Driver& d, std::string) -> asio::awaitable<Answer> {
             co_return exit_answer(co_await runtime::command_quit_app(d.runtime, d.shell));
         },
         nullptr},
        {"restore_direct_and_quit",
         [](Driver& d, std::string) -> asio::awaitable<Answer> {
             co_return exit_answer(co_await runtime::command_restore_direct_and_quit(d.runtime, d.shell));
         },
         nullptr},
        {"echo", nullptr, [](Driver&, const std::string& text) { return Answer::value(json_string(text)); }},
    };
    return commands;
}

// Runs one line; false once the driver is to end.
bool run_line(Driver& d, std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return true;
    const bool in_background = line.front() == '&';
    if (in_background) line.remove_prefix(1);
    const auto space = line.find(' ');
    const std::string name{line.substr(0, space)};
    const std::string args{space == std::string_view::npos ? std::string_view{} : line.substr(space + 1)};

    d.settle();
    if (name == "wait" || name == "quit") {
        d.wait_background();
        d.answer(name, Answer::value("null"));
        return name == "wait";
    }
    const LineCommand* command = nullptr;
    for (const auto& candidate : line_commands()) {
        if (candidate.name == name) command = &candidate;
    }
    if (command == nullptr) {
        d.answer(name, Answer::text_error("unknown command"));
        return true;
    }

    std::future<void> done;
    if (command->run_async) {
        auto body = [](Driver& driver, const LineCommand* c, std::string n, std::string a) -> asio::awaitable<void> {
            const Answer answer = co_await c->run_async(driver, std::move(a));
            driver.answer(n, answer);
        };
        done = asio::co_spawn(d.executor, body(d, command, name, args), asio::use_future);
    } else {
        done = std::async(std::launch::async, [&d, command, name, args] { d.answer(name, command->run_sync(d, args)); });
    }
    if (in_background) {
        d.background.push_back(std::move(done));
    } else {
        done.get();
    }
    return true;
}

std::optional<std::string> read_text_file(std::string_view path) {
    std::ifstream file{std::string{path}};
    std::ostringstream text;
    text << file.rdbuf();
    if (!file) return std::nullopt;
    return text.str();
}

int run(Args args) {
    std::map<std::string_view, std::string_view> options;
    bool ticks = false;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const auto name = args[i];
        if (name == "--runtime") {
            if (ticks) return usage(k_usage_text);
            ticks = true;
            --i;
            continue;
        }
        const bool known = name == "--dir" || name == "--base" || name == "--ca" || name == "--portal" ||
                           name == "--app-version" || name == "--open-fails" || name == "--discord-launcher";
        if (i + 1 >= args.size() || !known || !options.emplace(name, args[i + 1]).second) return usage(k_usage_text);
    }
    if (!options.contains("--dir") || !options.contains("--base")) return usage(k_usage_text);

    const auto env = desktop::process_environment();
    const std::string api_base = desktop::normalise_base_url(options["--base"]);
    const std::string portal_base = desktop::normalise_base_url(
        options.contains("--portal")
            ? std::string{options["--portal"]}
            : desktop::read_base_url(env, "KORVELANT_WEB_URL", protocol::production_profile().portal_base_url));
    auto config = desktop::build_runtime_config(api_base, portal_base);
    if (options.contains("--app-version")) config.app_version = options["--app-version"];

    Driver d;
    runtime::ApiSessionOptions session_options;
    session_options.clock = d.clock;
    if (options.contains("--ca")) {
        auto pem = read_text_file(options["--ca"]);
        if (!pem) {
            std::cerr << "cannot read " << options["--ca"] << '\n';
            return k_usage;
        }
        session_options.extra_trust_anchor_pem = std::move(*pem);
    }
    auto session = std::make_shared<const runtime::ApiSession>(api_base, portal_base, std::move(session_options));
    std::shared_ptr<runtime::DesktopPlatform> platform = runtime::make_linux_platform();
    if (options.contains("--discord-launcher")) {
        runtime::LinuxPlatform::Paths paths;
        paths.launchers = {runtime::DiscordLauncher{std::string{options["--discord-launcher"]},
                                                    runtime::DiscordInstallType::native}};
        platform = std::make_shared<runtime::LinuxPlatform>(std::move(paths), std::nullopt);
    }
    auto controller_options =
        runtime::production_controller_options(PoolExecutor{d.pool.get_executor(), d.busy}, protocol::production_profile());
    controller_options.clock = d.clock;
    controller_options.waits = d.waits;
    controller_options.tunnel = d.tunnel;
    d.tunnel->sessions->on_event = [&d](std::string_view line) { d.printer.line(line); };
    auto service = std::make_shared<CountingService>(runtime::make_service_api(session), d.busy);
    d.controller = runtime::DesktopController::create(config, std::filesystem::path{std::string{options["--dir"]}},
                                                      std::move(service), platform,
                                                      std::move(controller_options));
    d.runtime = std::make_shared<runtime::DesktopRuntimeState>(d.controller);
    std::optional<std::string> open_fails;
    if (options.contains("--open-fails")) open_fails = std::string{options["--open-fails"]};
    d.shell = std::make_shared<PrintingShell>(d.printer, std::move(open_fails));
    for (int i = 0; i < 2; ++i) d.threads.emplace_back([&d] { d.io.run(); });

    if (ticks) {
        runtime::RuntimeObserver observer;
        observer.initialized = [&d](const runtime::SnapshotAnswer& started) {
            d.answer("initialize", snapshot_answer(started));
        };
        observer.tick = [&d](runtime::Instant taken) {
            core::json::Writer w;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(taken - d.start).count();
            w.begin_object().key("tick").number(static_cast<std::int64_t>(ms)).end_object();
            d.printer.line(w.take().view());
        };
        auto log = [&d](std::string_view error) {
            core::json::Writer w;
            w.begin_object().key("log").string("desktop runtime initialization failed").key("error").string(error);
            w.end_object();
            d.printer.line(w.take().view());
        };
        core::spawn_detached(d.executor, runtime::run_desktop_runtime(d.runtime, d.shell, std::move(log), std::move(observer)),
                             "controller runtime");
        d.settle();
    } else {
        auto initialize = [](Driver& driver) -> asio::awaitable<void> {
            const auto started = co_await runtime::initialize_controller(*driver.controller);
            if (started) runtime::publish_snapshot(*driver.runtime, *driver.shell, *started);
            driver.answer("initialize", snapshot_answer(started));
        };
        asio::co_spawn(d.executor, initialize(d), asio::use_future).get();
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!run_line(d, line)) return k_ok;
    }
    d.wait_background();
    return k_ok;
}

}  // namespace

int controller_command(Args args) {
    if (args.empty() || args.front() != "run") return usage(k_usage_text);
    return run(args.subspan(1));
}

}  // namespace korvelant::devtool
