#pragma once

// The real controller on two runtime threads and a blocking pool of four, with test doubles at its
// seams: a scripted service whose answers can be held (races are decided by releasing them, never
// by waiting), a scripted platform, a secret store in memory, a real temporary configuration
// directory, fake privileged sessions and a shell that records what it is handed. Time is a
// ManualClock that both the controller and the service's server clock read.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../store/memory_secret_store.hpp"
#include "korvelant/core/async.hpp"
#include "korvelant/runtime/controller/commands.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/controller/publication.hpp"
#include "korvelant/runtime/controller/service_api.hpp"
#include "korvelant/runtime/controller/shell_port.hpp"
#include "korvelant/runtime/controller/tunnel_port.hpp"
#include "korvelant/runtime/controller/wait_source.hpp"
#include "korvelant/testing/fixtures.hpp"
#include "scripted_tunnel.hpp"

namespace korvelant::runtime::controller_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long a test waits for something the code under test must do before it calls the run hung.
// Never reached by a passing test.
inline constexpr auto k_hang_limit = 60s;

// A one-way signal from the code under test to the test.
class Latch {
public:
    void set() {
        std::lock_guard lock{mutex_};
        set_ = true;
        changed_.notify_all();
    }
    bool is_set() {
        std::lock_guard lock{mutex_};
        return set_;
    }
    void wait() {
        std::unique_lock lock{mutex_};
        if (!changed_.wait_for(lock, k_hang_limit, [this] { return set_; })) {
            throw std::runtime_error("the code under test never got there");
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// A point where a blocking task of the code under test waits until the test opens it.
class Gate {
public:
    // Called by the code under test, on a pool thread.
    void pass() {
        reached_.set();
        std::unique_lock lock{mutex_};
        changed_.wait(lock, [this] { return open_; });
    }
    void wait_reached() { reached_.wait(); }
    bool reached() { return reached_.is_set(); }
    void open() {
        std::lock_guard lock{mutex_};
        open_ = true;
        changed_.notify_all();
    }

private:
    Latch reached_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// --- the service -----------------------------------------------------------------------------------

enum class Call { pairing_start, pairing_poll, lease_refresh, client_policy };

struct ServiceRequest {
    Call call = Call::client_policy;
    PairingStartRequest start;  // pairing_start
    core::Uuid pairing_id;      // pairing_poll
    std::string poll_token;     // pairing_poll
    std::string device_token;   // lease_refresh
    std::string app_version;    // lease_refresh
};

// An answer that the test releases once the call is waiting for it.
template <class T>
class HeldAnswer {
public:
    using Result = std::expected<T, ApiError>;
    using Released = std::pair<Result, std::optional<std::string>>;

    HeldAnswer() {
        auto [sender, receiver] = core::make_reply<Released>();
        sender_.emplace(std::move(sender));
        receiver_.emplace(std::move(receiver));
    }
    // The test's side.
    void wait_reached() { reached_.wait(); }
    void release(Result answer, std::optional<std::string> date = std::nullopt) {
        sender_->send(Released{std::move(answer), std::move(date)});
    }

    // The service's side.
    asio::awaitable<Released> wait() {
        reached_.set();
        auto released = co_await receiver_->receive();
        if (!released) co_return Released{Result{std::unexpect, ApiError::transport("held answer dropped")}, std::nullopt};
        co_return std::move(*released);
    }

private:
    std::optional<core::ReplySender<Released>> sender_;
    std::optional<core::ReplyReceiver<Released>> receiver_;
    Latch reached_;
};

template <class T>
struct ScriptedAnswer {
    std::optional<std::expected<T, ApiError>> answer;  // absent: held
    std::optional<std::string> date;                    // the answer's Date header, if any
    std::shared_ptr<HeldAnswer<T>> held;
};

class ScriptedService final : public ServiceApi {
public:
    ScriptedService(std::shared_ptr<const core::MonotonicClock> clock, std::string portal)
        : clock_(clock), server_clock_(std::make_shared<core::ServerClock>(clock)), portal_(std::move(portal)) {}

    // Scripting: each call takes the next answer of its own queue; an empty queue answers Transport.
    void answer_start(std::expected<PairingStartResponse, ApiError> a, std::optional<std::string> date = {}) {
        push(starts_, {std::move(a), std::move(date), nullptr});
    }
    void answer_poll(std::expected<PairingPollResponse, ApiError> a, std::optional<std::string> date = {}) {
        push(polls_, {std::move(a), std::move(date), nullptr});
    }
    void answer_lease(std::expected<LeaseRefreshResponse, ApiError> a, std::optional<std::string> date = {}) {
        push(leases_, {std::move(a), std::move(date), nullptr});
    }
    void answer_policy(std::expected<ClientPolicy, ApiError> a, std::optional<std::string> date = {}) {
        push(policies_, {std::move(a), std::move(date), nullptr});
    }
    std::shared_ptr<HeldAnswer<PairingStartResponse>> hold_start() { return hold(starts_); }
    std::shared_ptr<HeldAnswer<PairingPollResponse>> hold_poll() { return hold(polls_); }
    std::shared_ptr<HeldAnswer<LeaseRefreshResponse>> hold_lease() { return hold(leases_); }
    std::shared_ptr<HeldAnswer<ClientPolicy>> hold_policy() { return hold(policies_); }

    std::vector<ServiceRequest> requests() const {
        std::lock_guard lock{mutex_};
        return requests_;
    }
    std::size_t count(Call call) const {
        std::lock_guard lock{mutex_};
        return static_cast<std::size_t>(
            std::count_if(requests_.begin(), requests_.end(), [call](const auto& r) { return r.call == call; }));
    }

    asio::awaitable<std::expected<PairingStartResponse, ApiError>> pairing_start(PairingStartRequest request) override {
        ServiceRequest r;
        r.call = Call::pairing_start;
        r.start = std::move(request);
        return answer(starts_, std::move(r));
    }
    asio::awaitable<std::expected<PairingPollResponse, ApiError>> pairing_poll(core::Uuid id,
                                                                               core::SecretString token) override {
        ServiceRequest r;
        r.call = Call::pairing_poll;
        r.pairing_id = id;
        r.poll_token = token.view();
        return answer(polls_, std::move(r));
    }
    asio::awaitable<std::expected<LeaseRefreshResponse, ApiError>> lease_refresh(core::SecretString token,
                                                                                 std::string version) override {
        ServiceRequest r;
        r.call = Call::lease_refresh;
        r.device_token = token.view();
        r.app_version = std::move(version);
        return answer(leases_, std::move(r));
    }
    asio::awaitable<std::expected<ClientPolicy, ApiError>> client_policy() override {
        ServiceRequest r;
        r.call = Call::client_policy;
        return answer(policies_, std::move(r));
    }
    const std::shared_ptr<core::ServerClock>& server_clock() const override { return server_clock_; }
    const std::string& portal_base_url() const override { return portal_; }

private:
    template <class T>
    using Queue = std::deque<ScriptedAnswer<T>>;

    template <class T>
    void push(Queue<T>& queue, ScriptedAnswer<T> answer) {
        std::lock_guard lock{mutex_};
        queue.push_back(std::move(answer));
    }
    template <class T>
    std::shared_ptr<HeldAnswer<T>> hold(Queue<T>& queue) {
        auto held = std::make_shared<HeldAnswer<T>>();
        push(queue, ScriptedAnswer<T>{std::nullopt, std::nullopt, held});
        return held;
    }

    template <class T>
    asio::awaitable<std::expected<T, ApiError>> answer(Queue<T>& queue, ServiceRequest request) {
        const auto start = clock_->now();
        ScriptedAnswer<T> next{std::expected<T, ApiError>{std::unexpect, ApiError::transport("no scripted answer")},
                               std::nullopt, nullptr};
        {
            std::lock_guard lock{mutex_};
            requests_.push_back(std::move(request));
            if (!queue.empty()) {
                next = std::move(queue.front());
                queue.pop_front();
            }
        }
        std::optional<std::expected<T, ApiError>> result = std::move(next.answer);
        std::optional<std::string> date = std::move(next.date);
        if (next.held) {
            auto released = co_await next.held->wait();
            result = std::move(released.first);
            date = std::move(released.second);
        }
        if (date) (void)server_clock_->observe_server_date(*date, start);
        co_return std::move(*result);
    }

    std::shared_ptr<const core::MonotonicClock> clock_;
    std::shared_ptr<core::ServerClock> server_clock_;
    std::string portal_;
    mutable std::mutex mutex_;
    std::vector<ServiceRequest> requests_;
    Queue<PairingStartResponse> starts_;
    Queue<PairingPollResponse> polls_;
    Queue<LeaseRefreshResponse> leases_;
    Queue<ClientPolicy> policies_;
};

// --- service records -------------------------------------------------------------------------------

inline const core::Uuid k_pairing_id = *core::Uuid::parse("6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a91");
inline const core::Uuid k_other_pairing_id = *core::Uuid::parse("0b9e6d52-1c3f-4a7b-8e2d-5f6a7b8c9d0e");
inline const core::Uuid k_device_id = *core::Uuid::parse("1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d");

// Server dates the tests move between; the leases below end well after them.
inline constexpr std::string_view k_server_date = "Mon, 01 Jan 2024 00:00:00 GMT";

inline PairingStartResponse start_answer(std::string code = "ABCD-1234", core::Uuid id = k_pairing_id,
                                         std::string_view expires_at = "2024-01-01T00:15:00Z") {
    PairingStartResponse answer;
    answer.pairing_id = id;
    answer.user_code = std::move(code);
    answer.verification_url = "https://korvelant.app/ativar";
    answer.poll_token = core::SecretString{"poll-token"};
    answer.expires_at = *core::parse_rfc3339(expires_at);
    answer.poll_interval_secs = 3;
    return answer;
}

inline PairingPollResponse poll_answer(PairingStatus status) {
    PairingPollResponse answer;
    answer.status = status;
    return answer;
}

// An approval that brings a whole relay route and the account.
inline PairingPollResponse approved_answer(std::string_view lease_expires_at = "2024-01-01T06:00:00Z") {
    auto answer = poll_answer(PairingStatus::approved);
    answer.device_id = k_device_id;
    answer.device_token = core::SecretString{"device-token"};
    answer.relay_host = "relay.example";
    answer.relay_port = 51820;
    answer.lease_token = core::SecretString{"lease-token"};
    answer.lease_expires_at = core::parse_rfc3339(lease_expires_at);
    answer.account = AccountSummary{k_device_id, "ana@example.com", *core::parse_rfc3339("2023-01-01T00:00:00Z")};
    return answer;
}

inline LeaseRefreshResponse lease_answer(std::string host = "relay.example", std::uint16_t port = 51820,
                                         std::string_view expires_at = "2024-01-02T00:00:00Z") {
    LeaseRefreshResponse answer;
    answer.device_id = k_device_id;
    answer.lease_token = core::SecretString{"fresh-lease-token"};
    answer.claims.device_id = k_device_id;
    answer.claims.relay_host = std::move(host);
    answer.claims.relay_port = port;
    answer.claims.expires_at = *core::parse_rfc3339(expires_at);
    return answer;
}

inline ClientPolicy policy_answer(std::string min = "0.1.0", std::string latest = "1.0.0",
                                  std::uint64_t lease_interval_secs = 3600) {
    ClientPolicy policy;
    policy.min_supported_version = std::move(min);
    policy.latest_version = std::move(latest);
    policy.auto_relaunch_enabled = true;
    policy.lease_refresh_interval_secs = lease_interval_secs;
    return policy;
}

inline ApiError http_error(std::string code, std::string message = "Mensagem do serviço.") {
    return ApiError::http(400, std::move(code), std::move(message));
}

// --- the platform ----------------------------------------------------------------------------------

// Answers the pairing's and the start-up's questions; the compatibility check can be held at a gate
// or made to throw. Each Discord operation answers what the test scripted for it and is written to
// the call log; by default no Discord runs, the launcher exists, launches succeed, a stop sends its
// signal and takes the restart (the recovery query then answers `running`, or `exited`), a reopen's
// `clear_recovery` ends it, and no restart is owned.
class FakePlatform final : public DesktopPlatform {
public:
    using ProcessList = std::expected<std::optional<DiscordProcess>, DiscordProcessError>;
    using Recovery = std::expected<RecoveryStatus, DiscordProcessError>;
    using Done = std::expected<void, DiscordProcessError>;

    std::optional<std::string> fingerprint = std::string(64, 'a');
    CompatibilityReport report = supported_report();
    bool compatibility_throws = false;
    std::shared_ptr<Gate> compatibility_gate;  // when set, the check waits at it

    // What each Discord operation answers. Set them while no operation runs, or through `on_call`.
    ProcessList processes = std::optional<DiscordProcess>{};
    Done launcher = {};
    std::expected<StopOutcome, DiscordProcessError> stop = StopOutcome::signalled;
    bool stopped_discord_exits = false;  // a signalled stop's Discord exits within the wait
    mutable Recovery recovery = RecoveryStatus{};  // once `recoveries` is empty
    mutable std::deque<Recovery> recoveries;       // answered first, one per query
    Done clear = {};
    Done launch = {};
    Done launch_direct = {};
    // Runs first in every Discord operation with the operation's name (it may throw, wait at a gate
    // or cancel a token), with no lock of the fake held.
    std::function<void(std::string_view)> on_call;

    static CompatibilityReport supported_report() {
        return CompatibilityReport{.checked = true, .supported = true, .platform = PlatformKind::linux,
                                   .arch = "x86_64", .discord_detected = true,
                                   .install_type = DiscordInstallType::native,
                                   .summary = "Pronto para configurar o Discord.", .issues = {}};
    }
    static DiscordProcess discord(std::optional<std::string> pac_url = std::nullopt, std::uint32_t pid = 4242) {
        return DiscordProcess{std::move(pac_url), 777, pid};
    }

    // The Discord operations called so far, in order: their names, a stop as
    // "stop pid=N wait=MS token=live|cancelled".
    std::vector<std::string> calls() const {
        std::lock_guard lock{mutex_};
        return calls_;
    }
    void clear_calls() {
        std::lock_guard lock{mutex_};
        calls_.clear();
    }

    PlatformKind platform_kind() const override { return PlatformKind::linux; }
    std::string arch() const override { return "x86_64"; }
    std::optional<std::string> device_fingerprint() const override { return fingerprint; }
    CompatibilityReport compatibility() const override {
        if (compatibility_gate) compatibility_gate->pass();
        if (compatibility_throws) throw std::runtime_error("compatibility check failed");
        return report;
    }
    ProcessList discord_processes() const override {
        called("discord_processes");
        return processes;
    }
    Done check_launcher() const override {
        called("check_launcher");
        return launcher;
    }
    std::expected<StopOutcome, DiscordProcessError> stop_discord_for_recovery(
        const DiscordProcess& process, std::chrono::milliseconds wait, const CancelToken& token) const override {
        called("stop pid=" + std::to_string(process.pid) + " wait=" + std::to_string(wait.count()) +
               " token=" + (token.is_cancelled() ? "cancelled" : "live"));
        std::lock_guard lock{mutex_};
        if (stop && *stop == StopOutcome::signalled) {
            recovery = RecoveryStatus{stopped_discord_exits ? RecoveryState::exited : RecoveryState::running, false};
            owner_ = token;
        }
        return stop;
    }
    Recovery recovery_exit_status() const override {
        called("recovery_exit_status");
        std::lock_guard lock{mutex_};
        Recovery answer = recovery;
        if (!recoveries.empty()) {
            answer = recoveries.front();
            recoveries.pop_front();
        }
        if (answer && answer->state != RecoveryState::not_owned && owner_) answer->cancelled = owner_->is_cancelled();
        return answer;
    }
    Done clear_recovery() const override {
        called("clear_recovery");
        std::lock_guard lock{mutex_};
        if (clear) {
            recovery = RecoveryStatus{};
            owner_.reset();
        }
        return clear;
    }
    Done launch_discord() const override {
        called("launch_discord");
        return launch;
    }
    Done launch_discord_direct() const override {
        called("launch_discord_direct");
        return launch_direct;
    }

    // The stopped Discord of the owned restart has exited.
    void discord_exits() {
        std::lock_guard lock{mutex_};
        recovery = RecoveryStatus{RecoveryState::exited, false};
    }

private:
    void called(std::string call) const {
        if (on_call) on_call(call);
        std::lock_guard lock{mutex_};
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
    mutable std::optional<CancelToken> owner_;  // the token of the stop that took the restart
};

// --- the secret store ------------------------------------------------------------------------------

// The in-memory store behind one lock, whose writes and deletes can wait at a gate, as a Secret
// Service that shows an unlock prompt would.
class GatedSecretStore final : public SecretStore {
public:
    std::shared_ptr<Gate> write_gate;
    std::shared_ptr<Gate> delete_gate;

    std::expected<core::SecretString, SecretStoreError> read_secret() override {
        std::lock_guard lock{mutex_};
        return store_.read_secret();
    }
    std::expected<void, SecretStoreError> write_secret(const core::SecretString& secret) override {
        if (write_gate) write_gate->pass();
        std::lock_guard lock{mutex_};
        return store_.write_secret(secret);
    }
    std::expected<void, SecretStoreError> delete_secret() override {
        if (delete_gate) delete_gate->pass();
        std::lock_guard lock{mutex_};
        return store_.delete_secret();
    }
    std::string entry_text() {
        std::lock_guard lock{mutex_};
        return store_.entry_text();
    }
    void set_entry(std::string_view text) {
        std::lock_guard lock{mutex_};
        store_.entry = core::SecretString{text};
    }

private:
    std::mutex mutex_;
    korvelant::testing::MemorySecretStore store_;
};

// --- the shell -------------------------------------------------------------------------------------

class RecordingShell final : public ShellPort {
public:
    struct Event {
        std::string name;
        std::string payload;
    };

    bool has_tray = true;
    std::optional<std::string> emit_error;
    std::optional<std::string> open_error;

    RecordingShell() { tray_.text = "korvelant — Não ativado"; }

    TrayStatusRecord* tray_status() override { return has_tray ? &tray_ : nullptr; }
    void set_tray_text(std::string text) override {
        std::lock_guard lock{mutex_};
        tray_texts_.push_back(std::move(text));
    }
    std::expected<void, std::string> emit_event(std::string_view name, std::string payload) override {
        std::lock_guard lock{mutex_};
        if (emit_error) return std::unexpected(*emit_error);
        events_.push_back(Event{std::string{name}, std::move(payload)});
        return {};
    }
    std::expected<void, std::string> open_url(std::string_view url) override {
        std::lock_guard lock{mutex_};
        opened_.emplace_back(url);
        if (open_error) return std::unexpected(*open_error);
        return {};
    }
    // Runs inside `request_exit`, before the code is recorded.
    std::function<void(int)> on_exit;

    void request_exit(int code) override {
        if (on_exit) on_exit(code);
        std::lock_guard lock{mutex_};
        exits_.push_back(code);
    }
    std::vector<int> exits() {
        std::lock_guard lock{mutex_};
        return exits_;
    }

    std::vector<std::string> tray_texts() {
        std::lock_guard lock{mutex_};
        return tray_texts_;
    }
    std::vector<Event> events() {
        std::lock_guard lock{mutex_};
        return events_;
    }
    std::vector<std::string> opened() {
        std::lock_guard lock{mutex_};
        return opened_;
    }

private:
    TrayStatusRecord tray_;
    std::mutex mutex_;
    std::vector<std::string> tray_texts_;
    std::vector<Event> events_;
    std::vector<std::string> opened_;
    std::vector<int> exits_;
};

// --- the harness -----------------------------------------------------------------------------------

struct HarnessOptions {
    std::string app_version = "1.0.0";
    std::string portal_base_url = "https://korvelant.app";
};

class ControllerHarness {
public:
    // `real_platform` replaces the fake platform (which then sees no call) with a real adapter.
    explicit ControllerHarness(HarnessOptions options = {}, std::shared_ptr<DesktopPlatform> real_platform = nullptr)
        : options_(std::move(options)) {
        service = std::make_shared<ScriptedService>(clock, options_.portal_base_url);
        RuntimeConfig config;
        config.app_version = options_.app_version;
        config.api_base_url = "https://api.test";
        config.web_base_url = options_.portal_base_url;
        config.tunnel.api_base_url = config.api_base_url;
        ControllerOptions controller_options;
        controller_options.clock = clock;
        controller_options.wall_clock = [this] { return wall_now; };
        controller_options.blocking = pool_.get_executor();
        controller_options.secret_store = secret_store;
        controller_options.tunnel = tunnel;
        controller_options.waits = waits;
        controller_options.environment = [](std::string_view name) -> std::optional<std::string> {
            if (name == "HOSTNAME") return std::string{"estacao-de-teste"};
            return std::nullopt;
        };
        controller = DesktopController::create(std::move(config), dir.path(), service,
                                               real_platform ? real_platform : platform,
                                               std::move(controller_options));
        runtime = std::make_shared<DesktopRuntimeState>(controller);
        for (auto& thread : threads_) thread = std::thread{[this] { io_.run(); }};
    }
    ControllerHarness(const ControllerHarness&) = delete;
    ControllerHarness& operator=(const ControllerHarness&) = delete;

    ~ControllerHarness() {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
        // A task parked on the clock (the runtime task) is dropped with the runtime's queue.
        waits->release_all();
        pool_.join();
    }

    // Waits until the blocking pool has run its last task to its end. A test whose coroutines run
    // on a loop of its own stops that loop first and then calls this, before the loop goes: a pool
    // thread still holds the loop's executor for a moment after it has sent its answer there.
    void join_blocking() { pool_.join(); }

    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
    // Every wait of the controller on time ends once the test moves `clock` past it.
    std::shared_ptr<ManualWaitSource> waits = ManualWaitSource::create(clock);
    std::shared_ptr<ScriptedTunnelClient> tunnel = std::make_shared<ScriptedTunnelClient>();
    core::UtcTime wall_now = *core::parse_rfc3339("2024-01-01T12:00:00.5Z");  // the computer's date
    std::shared_ptr<ScriptedService> service;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<GatedSecretStore> secret_store = std::make_shared<GatedSecretStore>();
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    korvelant::testing::TempDir dir;
    std::shared_ptr<DesktopController> controller;
    std::shared_ptr<DesktopRuntimeState> runtime;

    // Starts an operation on the runtime threads.
    template <class T>
    std::future<T> spawn(asio::awaitable<T> operation) {
        return asio::co_spawn(io_, std::move(operation), asio::use_future);
    }
    // Runs an operation on the runtime threads and waits for its result.
    template <class T>
    T run(asio::awaitable<T> operation) {
        auto result = spawn(std::move(operation));
        if (result.wait_for(k_hang_limit) != std::future_status::ready) throw std::runtime_error("operation hung");
        return result.get();
    }
    template <class T>
    static bool finished(std::future<T>& result) {
        return result.wait_for(0s) == std::future_status::ready;
    }

    // The service's clock now reads `date` (RFC 2822).
    void set_server_date(std::string_view date) {
        ASSERT_TRUE(service->server_clock()->observe_server_date(date, clock->now()));
    }
    // What a previous run left behind: config.json, and the credentials in the secret store.
    void seed_state(const StoredState& state) { ASSERT_TRUE(save_stored_state(dir.path(), state)); }
    void seed_credentials(std::optional<std::string_view> device_token, std::optional<std::string_view> lease_token) {
        StoredSecrets secrets;
        if (device_token) secrets.device_token = core::SecretString{*device_token};
        if (lease_token) secrets.lease_token = core::SecretString{*lease_token};
        secret_store->set_entry(encode_stored_secrets(secrets).view());
    }
    // An activated device with a whole relay route, as an approval leaves it.
    void activate(bool lease_active = true) {
        auto state = controller->write_state();
        state->secrets.device_token = core::SecretString{"device-token"};
        state->secrets.lease_token = core::SecretString{"lease-token"};
        state->stored.device_id = k_device_id;
        state->stored.relay_host = "relay.example";
        state->stored.relay_port = 51820;
        state->stored.lease_expires_at = core::parse_rfc3339("2024-01-01T06:00:00Z");
        state->lease_active = lease_active;
        state->authorization_generation = 1;
        state->set_status(DesktopStatus::waiting_for_discord, "Dispositivo ativado", "Pronto.");
    }

    // An activated device with a usable relay route and nothing due at the service.
    void activate_with_route() {
        activate();
        set_server_date(k_server_date);
        auto state = controller->write_state();
        state->stored.lease_expires_at = core::parse_rfc3339("2024-01-02T00:00:00Z");
        state->lease_refresh_attempted_at = clock->now();
        state->policy_checked_at = clock->now();
    }

    // A session in the controller's slot, as a successful start leaves it.
    std::shared_ptr<FakeSessionRecord> put_session(protocol::TunnelStatus status = usable_tunnel_status()) {
        auto record = std::make_shared<FakeSessionRecord>();
        record->status = std::move(status);
        run([](DesktopController& c, std::shared_ptr<FakeSessionRecord> r) -> asio::awaitable<bool> {
            auto slot = co_await c.tunnel_session.lock();
            *slot = std::make_unique<FakeTunnelSessionHandle>(r);
            co_return true;
        }(*controller, record));
        return record;
    }
    // The Discord bookkeeping behind the operation lock.
    DiscordSetupRecord discord_record() {
        return run([](DesktopController& c) -> asio::awaitable<DiscordSetupRecord> {
            auto record = co_await c.discord_setup.lock();
            co_return *record;
        }(*controller));
    }
    void set_discord_record(DiscordSetupRecord next) {
        run([](DesktopController& c, DiscordSetupRecord r) -> asio::awaitable<bool> {
            auto record = co_await c.discord_setup.lock();
            *record = std::move(r);
            co_return true;
        }(*controller, std::move(next)));
    }
    bool slot_holds_session() {
        return run([](DesktopController& c) -> asio::awaitable<bool> {
            auto slot = co_await c.tunnel_session.lock();
            co_return *slot != nullptr;
        }(*controller));
    }

private:
    HarnessOptions options_;
    asio::thread_pool pool_{4};
    asio::io_context io_{2};
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread threads_[2];
};

}  // namespace korvelant::runtime::controller_test
