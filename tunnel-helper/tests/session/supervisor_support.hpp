#pragma once

// The supervisor driven step by step: tunnel calls played by a script, and a session run on one end
// of a loopback connection while the test plays the desktop program on the other.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "korvelant/core/async.hpp"
#include "korvelant/helper/supervisor.hpp"
#include "korvelant/protocol/frames.hpp"
#include "korvelant/testing/asio_test_support.hpp"
#include "korvelant/testing/fixtures.hpp"
#include "korvelant/testing/tunnel_lease.hpp"

namespace korvelant::helper::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;
using MonoClock = core::MonotonicClock;

inline TunnelError failure(TunnelFailureKind kind, std::optional<TunnelStage> stage = std::nullopt,
                           std::optional<std::uint32_t> native_code = std::nullopt,
                           std::optional<std::uint32_t> exit_code = std::nullopt) {
    TunnelError e = TunnelError::of(kind);
    e.stage = stage;
    e.native_code = native_code;
    e.exit_code = exit_code;
    return e;
}

inline std::string text(const std::expected<void, TunnelError>& result) {
    return result ? "success" : protocol::to_json(result.error());
}

inline TunnelError expired() { return failure(TunnelFailureKind::expired); }

inline protocol::EngineDiagnostic diagnostic(protocol::StartupFailure kind, std::string_view message) {
    return protocol::EngineDiagnostic{kind, std::nullopt, protocol::RedactedEngineMessage::fixed(message)};
}

// The answer's fields of a lease valid for five minutes from 2031-01-01.
inline core::TunnelLeaseResponse lease_fields() { return testing::sample_tunnel_lease(); }

inline TunnelLease lease_from(MonoClock::time_point now, std::chrono::nanoseconds deadline_in, std::chrono::nanoseconds renew_in,
                              core::TunnelLeaseResponse fields = lease_fields()) {
    TunnelLease lease;
    static_cast<core::TunnelLeaseResponse&>(lease) = std::move(fields);
    lease.deadline = now + deadline_in;
    lease.renew_at = now + renew_in;
    return lease;
}

// One scripted answer: given at once, or once the test raises `release`. `amend`, when set, changes it
// as it is given: a lease whose time counts from its answer, whenever that comes.
template <class R>
struct Answer {
    R result;
    std::optional<core::CancelFlag> release;
    std::function<void(R&)> amend = {};
};

// Counts a wait that was cancelled instead of answered.
struct CancelWitness {
    std::atomic<int>& cancelled;
    bool answered = false;
    ~CancelWitness() {
        if (!answered) ++cancelled;
    }
};

class ScriptedCalls final : public TunnelCalls {
public:
    ScriptedCalls(std::shared_ptr<const MonoClock> clock, fs::path stage_root)
        : clock_(std::move(clock)), stage_root_(std::move(stage_root)) {}

    // --- the script ---
    std::optional<TunnelError> client_failure;
    std::deque<Answer<std::expected<TunnelLease, TunnelError>>> leases;  // none left: no answer ever
    std::function<std::expected<core::SecretString, TunnelError>()> configuration = [] {
        return core::SecretString{"{}"};
    };
    std::function<std::expected<StagedEngine, TunnelError>()> staging;  // none: a fresh directory
    std::expected<void, int> check_spawn;
    std::optional<TunnelError> check_reader_failure;
    std::deque<std::expected<void, TunnelError>> check_looks;  // none left: exited with status 0
    std::optional<TunnelError> interface_failure;
    std::optional<TunnelError> run_spawn_failure;
    std::optional<TunnelError> run_reader_failure;
    std::optional<TunnelError> engine_exit;  // from now on, every look at the run finds this
    std::optional<protocol::EngineDiagnostic> snapshot;
    std::expected<void, TunnelError> stop_result;
    std::deque<Answer<std::expected<void, TunnelError>>> probes;  // none left: passed at once

    // --- what happened ---
    std::vector<std::string> steps() const {
        std::lock_guard lock{mutex_};
        return steps_;
    }
    std::vector<MonoClock::time_point> lease_requests() const {
        std::lock_guard lock{mutex_};
        return lease_times_;
    }
    std::vector<std::string> staged_dirs() const {
        std::lock_guard lock{mutex_};
        return staged_dirs_;
    }
    int run_looks() const { return run_looks_; }
    int probe_runs() const { return probe_runs_; }
    std::atomic<int> cancelled_leases{0};
    std::atomic<int> cancelled_probes{0};

    std::expected<LeaseClient, TunnelError> make_lease_client() override {
        if (client_failure) return std::unexpected(*client_failure);
        // Never used to connect; built once, since its TLS context takes a while to make.
        static const auto client = helper::make_lease_client(protocol::production_profile());
        return client;
    }

    asio::awaitable<std::expected<TunnelLease, TunnelError>> request_tunnel_lease(const LeaseClient&,
                                                                                const protocol::SessionRequest&,
                                                                                std::string_view public_key,
                                                                                core::ServerClock&) override {
        record("lease");
        EXPECT_EQ(public_key.size(), 44U);
        {
            std::lock_guard lock{mutex_};
            lease_times_.push_back(clock_->now());
        }
        CancelWitness witness{cancelled_leases};
        if (leases.empty()) {
            const core::CancelFlag never;
            co_await never.wait();
        }
        auto answer = std::move(leases.front());
        leases.pop_front();
        if (answer.release) co_await answer.release->wait();
        if (answer.amend) answer.amend(answer.result);
        witness.answered = true;
        co_return std::move(answer.result);
    }

    std::expected<core::SecretString, TunnelError> engine_configuration(const TunnelLease&, const core::UtcTime&,
                                                                       const EngineConfigInputs&) override {
        record("configuration");
        return configuration();
    }

    std::expected<StagedEngine, TunnelError> stage_engine(core::SecretString) override {
        record("stage");
        if (staging) return staging();
        const fs::path dir = stage_root_ / ("session-" + std::to_string(++sessions_));
        fs::create_directory(dir);
        {
            std::lock_guard lock{mutex_};
            staged_dirs_.push_back(dir.string());
        }
        return StagedEngine{dir.string()};
    }

    std::expected<void, int> spawn_check(EngineProcess&) override {
        record("spawn check");
        return check_spawn;
    }

    std::expected<void, TunnelError> spawn_engine_stderr_reader(EngineProcess&, TunnelStage stage) override {
        record(std::string{"reader "} + std::string{protocol::wire_name(stage)});
        const auto& failure = stage == TunnelStage::engine_check ? check_reader_failure : run_reader_failure;
        if (failure) return std::unexpected(*failure);
        return {};
    }

    void clear_child(EngineProcess&) override {
        record("clear child");
        running_ = false;
    }

    std::expected<void, TunnelError> ensure_interface_absent(std::string_view name) override {
        record("interface");
        EXPECT_EQ(name, k_interface_name);
        if (interface_failure) return std::unexpected(*interface_failure);
        return {};
    }

    std::expected<void, TunnelError> spawn_run(EngineProcess&) override {
        record("spawn run");
        if (run_spawn_failure) return std::unexpected(*run_spawn_failure);
        running_ = true;
        return {};
    }

    std::expected<void, TunnelError> engine_exit_status(EngineProcess&) override {
        if (!running_) {
            if (check_looks.empty()) return std::unexpected(failure(TunnelFailureKind::engine, TunnelStage::engine_exit, {}, 0));
            auto look = std::move(check_looks.front());
            check_looks.pop_front();
            return look;
        }
        ++run_looks_;
        if (engine_exit) return std::unexpected(*engine_exit);
        return {};
    }

    std::optional<protocol::EngineDiagnostic> snapshot_engine_diagnostic(const EngineProcess&) override {
        return snapshot;
    }

    std::expected<void, TunnelError> stop_engine(EngineProcess&) override {
        record("stop");
        return stop_result;
    }

    asio::awaitable<std::expected<void, TunnelError>> run_tunnel_probes(core::SecretString password,
                                                                       std::uint16_t port) override {
        ++probe_runs_;
        EXPECT_EQ(password.view().size(), 32U);
        EXPECT_NE(port, 0);
        CancelWitness witness{cancelled_probes};
        if (probes.empty()) {
            witness.answered = true;
            co_return std::expected<void, TunnelError>{};
        }
        auto answer = std::move(probes.front());
        probes.pop_front();
        if (answer.release) co_await answer.release->wait();
        witness.answered = true;
        co_return std::move(answer.result);
    }

private:
    void record(std::string step) {
        std::lock_guard lock{mutex_};
        steps_.push_back(std::move(step));
    }

    std::shared_ptr<const MonoClock> clock_;
    fs::path stage_root_;
    mutable std::mutex mutex_;
    std::vector<std::string> steps_;
    std::vector<MonoClock::time_point> lease_times_;
    std::vector<std::string> staged_dirs_;
    int sessions_ = 0;
    bool running_ = false;
    std::atomic<int> run_looks_{0};
    std::atomic<int> probe_runs_{0};
};

// Limits small enough that no test waits for a production value, large enough that a busy machine
// never reaches one a test does not mean to reach.
inline SupervisorLimits small_limits() {
    SupervisorLimits limits;
    limits.bring_up_limit = 20s;
    limits.start.check_run_limit = 20s;
    limits.start.check_poll = 1ms;
    limits.start.start_wait_limit = 20s;
    limits.start.probe_retry_pause = 1ms;
    limits.tick_period = 2ms;
    limits.renewal_retry = 5s;
    return limits;
}

// How long the test waits for what a session owes it (an event, its end): far above every limit the
// cases set, so that only a case gone wrong reaches it, on however busy a machine.
inline constexpr auto k_owed_wait = 60s;

// The desktop program's end: commands into the channel, events from the connection.
struct Desktop {
    testing::tcp::socket& socket;
    CommandChannel& commands;

    void send(protocol::Command command) { EXPECT_EQ(commands.try_send(command), core::TrySend::sent); }
    // A frame's first byte has no limit of its own: an event a case waits for in vain fails the case.
    asio::awaitable<std::optional<protocol::Event>> event() {
        auto event = co_await core::with_deadline(protocol::read_message<protocol::Event>(socket, 10s), k_owed_wait);
        if (!event) {
            ADD_FAILURE() << "no event came";
            co_return std::nullopt;
        }
        if (!*event) co_return std::nullopt;
        co_return std::move(**event);
    }
    // The status the next event carries, when it is of that kind.
    asio::awaitable<std::optional<protocol::TunnelStatus>> status_event(bool checked = false) {
        auto event = co_await this->event();
        if (!event) co_return std::nullopt;
        if (!checked && std::holds_alternative<protocol::StatusEvent>(*event)) {
            co_return std::get<protocol::StatusEvent>(*event).status;
        }
        if (checked && std::holds_alternative<protocol::CheckedEvent>(*event)) {
            co_return std::get<protocol::CheckedEvent>(*event).status;
        }
        ADD_FAILURE() << "unexpected event " << protocol::wire_name(*event);
        co_return std::nullopt;
    }
    // Resets the connection, so the next event cannot be written.
    void reset() {
        socket.set_option(asio::socket_base::linger{true, 0});
        socket.close();
    }
};

// Resumes once `done` holds; fails the test when it never does.
inline asio::awaitable<bool> until(std::function<bool()> done) {
    const bool held = co_await testing::async_wait_until(std::move(done));
    if (!held) ADD_FAILURE() << "the condition never held";
    co_return held;
}

// One supervised session with scripted calls.
struct SupervisorRun {
    std::shared_ptr<const MonoClock> clock = core::system_monotonic_clock();
    testing::TempDir stage_root;
    std::shared_ptr<ScriptedCalls> calls = std::make_shared<ScriptedCalls>(clock, stage_root.path());
    SupervisorLimits limits = small_limits();
    asio::thread_pool pool{1};

    explicit SupervisorRun(std::shared_ptr<const MonoClock> session_clock = core::system_monotonic_clock())
        : clock(std::move(session_clock)) {
        calls = std::make_shared<ScriptedCalls>(clock, stage_root.path());
    }

    // A lease answered at once, valid for an hour, renewed never.
    void lease_answers() { calls->leases.push_back({lease_from(clock->now(), 1h, 1h), std::nullopt}); }

    // Runs the session while `desktop` plays the desktop program; the session's result. Nothing may
    // arrive after the last event the desktop program read. Staging the session gave up on may still
    // run on the pool.
    template <class Body>
    std::expected<void, TunnelError> run(Body desktop) {
        std::expected<void, TunnelError> result = std::unexpected(failure(TunnelFailureKind::unavailable));
        testing::run([&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            auto pair = co_await testing::loopback_pair();
            CommandChannel commands{k_command_capacity};
            protocol::TunnelStatus status = initial_status();
            const std::string_view base = protocol::builtin_api_base_url();
            auto request = protocol::new_session_request(40000, core::SecretString{"device-token"}, std::string{base}, base);
            CO_ASSERT(request.has_value());
            Supervision supervision;
            supervision.calls = calls;
            supervision.blocking_pool = pool.get_executor();
            supervision.limits = limits;
            supervision.clock = clock;
            auto session = core::AbortableTask<std::expected<void, TunnelError>>::spawn(
                executor, supervise(supervision, k_interface_name, *request, status, commands, pair.helper));
            Desktop end{pair.desktop, commands};
            co_await desktop(end);
            // A case that went wrong may leave the session waiting for a command that never comes.
            auto joined = co_await core::with_deadline(session.join(), k_owed_wait);
            if (!joined) {
                ADD_FAILURE() << "the session did not end";
                session.abort();
                joined = co_await session.join();
            }
            CO_ASSERT(joined->has_value());
            result = **joined;
            if (pair.desktop.is_open()) {
                EXPECT_EQ(pair.desktop.available(), 0U) << "an event nobody read";
            }
        });
        return result;
    }
};

}  // namespace korvelant::helper::test
