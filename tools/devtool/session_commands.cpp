// korvelant-devtool session start: one privileged session, started as the desktop program starts
// it and then driven from a shell. Prints one JSON object a line:
//   {"event":"progress","repairing":B}      the engine repair began (true) or ended (false)
//   {"event":"started","status":S}          the tunnel is verified
//   {"event":"status","status":S}           each new state the helper reports
//   {"event":"checked","status":S}          the answer to a line "check" on standard input,
//   {"event":"checked","error":E}           or its failure
//   {"event":"failed","error":E}            the start failed (exit 1)
//   {"event":"abandoned"}                   SIGINT or SIGTERM during the start (exit 1)
//   {"event":"stopped"}                     after SIGINT or SIGTERM, or a session that ended by
//   {"event":"stopped","error":E}           itself (exit 0, or 1 with the session's failure)
// S is a TunnelStatus and E a TunnelError in their wire form.

#include <charconv>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "commands.hpp"
#include "korvelant/core/async.hpp"
#include "korvelant/core/json.hpp"
#include "korvelant/protocol/session_request.hpp"
#include "korvelant/runtime/engine/https_transport.hpp"
#include "korvelant/runtime/tunnel/session_start.hpp"

namespace korvelant::devtool {

namespace {

namespace asio = boost::asio;
using protocol::TunnelError;
using runtime::TunnelSession;

constexpr std::string_view k_session_usage =
    "session start [--dir D] [--token T] [--manifest F] [--launch-limit S] [--start-limit S]";
constexpr std::string_view k_default_token = "devtool-device-token";

// Seconds with an optional fraction of up to nine digits: "90", "0.5", "300.000000001".
std::optional<core::Duration> parse_seconds(std::string_view text) {
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (whole.empty() || whole.size() > 9 || fraction.size() > 9 || (dot != std::string_view::npos && fraction.empty()))
        return std::nullopt;
    std::int64_t seconds = 0;
    auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
    if (error != std::errc{} || end != whole.data() + whole.size()) return std::nullopt;
    std::int64_t nanoseconds = 0;
    for (std::size_t i = 0; i < 9; ++i) {
        const char c = i < fraction.size() ? fraction[i] : '0';
        if (c < '0' || c > '9') return std::nullopt;
        nanoseconds = nanoseconds * 10 + (c - '0');
    }
    return std::chrono::seconds{seconds} + std::chrono::nanoseconds{nanoseconds};
}

void print_event(std::string_view event, std::string_view field = {}, std::string_view json = {}) {
    core::json::Writer w;
    w.begin_object().key("event").string(event);
    if (!field.empty()) w.key(field).raw(json);
    w.end_object();
    std::cout << w.take_string() << std::endl;
}

void print_status(std::string_view event, const protocol::TunnelStatus& status) {
    print_event(event, "status", protocol::to_json(status));
}

void print_error(std::string_view event, const TunnelError& error) { print_event(event, "error", protocol::to_json(error)); }

struct StartOutcome {
    std::optional<std::expected<std::unique_ptr<TunnelSession>, TunnelError>> result;
};

asio::awaitable<void> run_start(std::shared_ptr<const runtime::TunnelClientSetup> setup, std::string token,
                                core::Duration launch_limit, core::Duration start_limit, std::shared_ptr<StartOutcome> out) {
    runtime::RepairProgress progress = [](bool repairing) {
        print_event("progress", "repairing", repairing ? "true" : "false");
    };
    out->result = co_await runtime::start_tunnel_session(std::move(setup), core::SecretString{token},
                                                         std::string{protocol::builtin_api_base_url()}, launch_limit,
                                                         start_limit, std::move(progress));
}

// Stops the session and reports how it ended; the exit status.
asio::awaitable<int> stop(std::unique_ptr<TunnelSession> session) {
    const auto stopped = co_await session->stop_tunnel_session();
    if (!stopped) {
        print_error("stopped", stopped.error());
        co_return k_failed;
    }
    print_event("stopped");
    co_return k_ok;
}

// SIGINT or SIGTERM, kept as a raised flag. The signal wait itself never takes part in a race: a
// signal taken by a wait that had just lost to another event would be gone, and the session would
// run on. The flag stays raised, so every later wait sees it.
class StopRequest {
public:
    explicit StopRequest(const asio::any_io_executor& executor) : signals_{executor, SIGINT, SIGTERM} {
        signals_.async_wait([flag = flag_](const boost::system::error_code& error, int) mutable {
            if (!error) flag.cancel();
        });
    }
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;

    // Resumes once a signal came (at once when one already has); takes nothing, so it may lose a race.
    asio::awaitable<void> wait() const { return flag_.wait(); }

private:
    core::CancelFlag flag_;
    // Destroyed, it cancels the pending wait, so the runtime can run out.
    asio::signal_set signals_;
};

// Prints each new state once, however it was noticed.
class StatusPrinter {
public:
    explicit StatusPrinter(const TunnelSession& session) : session_(session), last_(session.state().current()) {}
    void print_if_new() {
        const runtime::TunnelState now = session_.state().current();
        if (now == last_) return;
        last_ = now;
        print_status("status", session_.tunnel_status_snapshot());
    }

private:
    const TunnelSession& session_;
    runtime::TunnelState last_;
};

asio::awaitable<int> drive(std::unique_ptr<TunnelSession> session, core::Channel<std::string> lines,
                           const StopRequest& stop_request) {
    print_status("started", session->tunnel_status_snapshot());
    StatusPrinter printer{*session};
    runtime::TunnelStateReader state = session->state();
    bool reading = true;
    for (;;) {
        bool open = true;
        if (reading) {
            auto woke = co_await core::first_of(state.changed(), lines.wait_readable(), stop_request.wait());
            if (woke.index() == 2) co_return co_await stop(std::move(session));
            if (woke.index() == 0) open = std::get<0>(woke);
        } else {
            auto woke = co_await core::first_of(state.changed(), stop_request.wait());
            if (woke.index() == 1) co_return co_await stop(std::move(session));
            open = std::get<0>(woke);
        }
        printer.print_if_new();
        if (!open) co_return co_await stop(std::move(session));
        while (reading) {
            std::optional<std::string> line = lines.try_receive();
            if (!line) {
                reading = !lines.is_closed();
                break;
            }
            if (*line != "check") continue;
            auto checked = co_await core::first_of(session->check_tunnel_session(), stop_request.wait());
            if (checked.index() == 1) co_return co_await stop(std::move(session));
            printer.print_if_new();
            const auto& reply = std::get<0>(checked);
            if (reply) {
                print_status("checked", *reply);
            } else {
                print_error("checked", reply.error());
            }
        }
    }
}

asio::awaitable<int> start_and_drive(std::shared_ptr<const runtime::TunnelClientSetup> setup, std::string token,
                                     core::Duration launch_limit, core::Duration start_limit,
                                     core::Channel<std::string> lines) {
    auto executor = co_await asio::this_coro::executor;
    const StopRequest stop_request{executor};
    auto outcome = std::make_shared<StartOutcome>();
    auto work = run_start(std::move(setup), std::move(token), launch_limit, start_limit, outcome);
    auto starting = core::AbortableTask<void>::spawn(executor, std::move(work));
    auto first = co_await core::first_of(starting.join(), stop_request.wait());
    if (first.index() == 1) {
        // Abandoned as the controller abandons a start; awaited only so that its clean-up is done
        // before this program exits.
        starting.abort();
        co_await starting.join();
        print_event("abandoned");
        co_return k_failed;
    }
    if (!outcome->result) {
        print_error("failed", TunnelError::of(protocol::TunnelFailureKind::unavailable));
        co_return k_failed;
    }
    if (!*outcome->result) {
        print_error("failed", outcome->result->error());
        co_return k_failed;
    }
    co_return co_await drive(std::move(**outcome->result), std::move(lines), stop_request);
}

// Standard input, a line at a time, into the channel; closed at its end. The thread is left to the
// process's exit, as it may wait in a read; it keeps the runtime it hands lines to alive.
void read_lines(std::shared_ptr<asio::io_context> context, core::Channel<std::string> lines) {
    std::thread([context, lines]() mutable {
        for (std::string line; std::getline(std::cin, line);) {
            try {
                asio::co_spawn(*context, lines.send(line), asio::use_future).get();
            } catch (const std::exception&) {
                return;
            }
        }
        lines.close();
    }).detach();
}

}  // namespace

int session_command(Args args) {
    if (args.empty() || args[0] != "start") return usage(k_session_usage);
    const auto options = parse_options(args.subspan(1), {"dir", "token", "manifest", "launch-limit", "start-limit"});
    if (!options) return usage(k_session_usage);
    const auto given = [&](std::string_view name) -> std::optional<std::string_view> {
        const auto found = options->find(name);
        if (found == options->end()) return std::nullopt;
        return found->second;
    };
    runtime::EngineSpec engine_spec = runtime::production_engine_spec();
    if (const auto manifest = given("manifest")) {
        auto text = read_option_file(*manifest);
        if (!text) return usage(std::string{k_session_usage} + ": cannot read the manifest file");
        engine_spec.manifest_text = std::move(*text);
    }
    core::Duration launch_limit = std::chrono::seconds{90};
    core::Duration start_limit = std::chrono::seconds{60};
    for (auto [name, limit] : {std::pair{"launch-limit", &launch_limit}, std::pair{"start-limit", &start_limit}}) {
        const auto value = given(name);
        if (!value) continue;
        const auto seconds = parse_seconds(*value);
        if (!seconds) return usage(std::string{k_session_usage} + ": a limit is seconds, fractions allowed");
        *limit = *seconds;
    }
    std::string token{given("token").value_or(k_default_token)};
    const auto dir = given("dir");

    auto context = std::make_shared<asio::io_context>(1);
    asio::thread_pool pool{2};
    auto setup = std::make_shared<runtime::TunnelClientSetup>();
    setup->executable_directory =
        dir ? std::expected<std::filesystem::path, TunnelError>{std::filesystem::path{*dir}} : runtime::executable_directory();
    if (setup->executable_directory) {
        setup->engine = std::make_shared<const runtime::EngineRepair>(std::move(engine_spec), *setup->executable_directory,
                                                                      runtime::make_https_get());
    }
    setup->pool = pool.get_executor();

    core::Channel<std::string> lines{16};
    read_lines(context, lines);
    int status = k_failed;
    auto work = start_and_drive(std::move(setup), std::move(token), launch_limit, start_limit, lines);
    asio::co_spawn(*context, std::move(work), [&status](std::exception_ptr error, int outcome) {
        if (!error) status = outcome;
    });
    context->run();
    pool.join();
    return status;
}

}  // namespace korvelant::devtool
