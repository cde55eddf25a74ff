/*
 * Runs the whole session start, and the controller-facing client built on it, against a prepared
 * TunnelWorld. The world supplies the program and temporary directories and a fake elevation tool
 * whose next_launch yields each launch's request-file path. TestPool runs the blocking jobs. The
 * test plays the helper by reading the request file and connecting to the control port named in
 * it. Start spawns start_tunnel_session as an abortable task and keeps its outcome in shared
 * storage, so even an aborted run can be inspected. The tests then check the result, the repair
 * progress calls, and that no request file or listening port remains.
 */
#include "korvelant/runtime/tunnel/session_start.hpp"
#include "korvelant/runtime/tunnel/tunnel_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tunnel/tunnel_fixture.hpp"

// The whole session start as user 65534 (as_nobody.cpp): a fake pkexec that only reports the request
// path, and the helper's side played by the test over loopback. Held pool jobs stand for slow
// files and prompts, so a start that waited for them would hang.

namespace korvelant::runtime {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;
using testing::HelperSide;
using testing::TestPool;
using testing::TunnelWorld;

// Filled in by run_start: result stays empty until start_tunnel_session returns, and progress
// records each repairing flag passed to the repair callback, in order.
struct StartRun {
    std::optional<std::expected<std::unique_ptr<TunnelSession>, TunnelError>> result;
    std::vector<bool> progress;
};

// Takes its inputs by value or shared pointer, so the coroutine frame owns what it uses while it
// runs as a spawned task; the token and API URL are fixed.
asio::awaitable<void> run_start(std::shared_ptr<const TunnelClientSetup> setup, std::shared_ptr<StartRun> out,
                                core::Duration launch_limit, core::Duration start_limit) {
    RepairProgress progress = [out](bool repairing) { out->progress.push_back(repairing); };
    out->result = co_await start_tunnel_session(std::move(setup), core::SecretString{"device-token"},
                                                std::string{protocol::builtin_api_base_url()}, launch_limit, start_limit,
                                                std::move(progress));
}

struct Start {
    // Shared with run_start so the outcome outlives the task object and can be read after an
    // abort.
    std::shared_ptr<StartRun> run = std::make_shared<StartRun>();
    std::optional<core::AbortableTask<void>> task;

    asio::awaitable<void> begin(std::shared_ptr<const TunnelClientSetup> setup, core::Duration launch_limit = 10s,
                                core::Duration start_limit = 10s) {
        auto work = run_start(std::move(setup), run, launch_limit, start_limit);
        // begin returns as soon as the start is spawned, leaving the test free to act as the
        // helper while it runs.
        task.emplace(core::AbortableTask<void>::spawn(co_await asio::this_coro::executor, std::move(work)));
    }
    // Waits for the spawned task, then moves the start's outcome out of the shared run; call it
    // after begin and only once per start.
    asio::awaitable<std::expected<std::unique_ptr<TunnelSession>, TunnelError>> result() {
        co_await task->join();
        co_return std::move(*run->result);
    }
    // Gives up on the start as the controller does, and waits only to look at what is left.
    asio::awaitable<void> abandon() {
        task->abort();
        const auto ended = co_await task->join();
        // An aborted join shows the abort, not a finished start, ended the task.
        EXPECT_EQ(ended, std::unexpected(core::TaskError::aborted));
    }
};

// Builders for the protocol events HelperSide sends, so each test names the event it plays.
protocol::Event status_event(protocol::TunnelStatus status) { return protocol::StatusEvent{std::move(status)}; }
protocol::Event failed_detailed(TunnelError error) { return protocol::FailedDetailedEvent{std::move(error)}; }
protocol::Event stopped_event() { return protocol::StoppedEvent{}; }

// True when the peer has shut its sending side: a read now finds the end of the stream at once.
bool at_end(tcp::socket& socket) {
    char byte = 0;
    // MSG_PEEK leaves any byte in place and MSG_DONTWAIT keeps the call from blocking: recv
    // returns 0 only at end of stream, a positive count when data is waiting, and -1 when nothing
    // has arrived, so only the first gives true.
    return ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// Connects to the control port from the request file without the handshake HelperSide performs,
// making a rival connection the start must turn away.
asio::awaitable<tcp::socket> connect_raw(const std::string& request_path) {
    const auto request = protocol::read_session_request(testing::read_file(request_path));
    tcp::socket socket{co_await asio::this_coro::executor};
    co_await socket.async_connect(tcp::endpoint{asio::ip::address_v4::loopback(), request->control_port}, asio::use_awaitable);
    co_return socket;
}

// A start with its world: the program directory, the fake pkexec and the blocking pool.
class StartTunnelSession : public ::testing::Test {
protected:
    // The helper's side of the next launch, connected and authenticated.
    asio::awaitable<HelperSide> helper_of_next_launch() {
        // Waits for the fake elevation tool to report the next request path, then connects to it
        // as the helper.
        co_return co_await HelperSide::connect(co_await world.elevation().next_launch());
    }

    TunnelWorld world;
    TestPool pool;
};

TEST_F(StartTunnelSession, OpensASessionOnceTheTunnelIsVerified) {
    const auto setup = world.setup(pool.executor());
    testing::run([&]() -> asio::awaitable<void> {
        Start start;
        co_await start.begin(setup);
        const std::string request_path = co_await world.elevation().next_launch();
        auto helper = co_await HelperSide::connect(request_path);
        // The first status, with nothing verified yet, does not end the wait.
        auto first = status_event(testing::first_status());
        co_await helper.send(std::move(first));
        auto verified = status_event(testing::ready_status(60000));
        co_await helper.send(std::move(verified));
        auto started = co_await start.result();
        CO_ASSERT(started.has_value());
        EXPECT_TRUE((*started)->tunnel_status_snapshot().ready);
        EXPECT_TRUE(start.run->progress.empty());  // the engine was valid
        // The request file is gone once the session has started.
        EXPECT_TRUE(world.requests_left().empty());
        // No control port is left listening once the helper has connected.
        EXPECT_TRUE(testing::listening_ports().empty());
        // The request path lies under the world's requests directory with the fixed name prefix.
        EXPECT_TRUE(request_path.starts_with((world.tmp() / "requests" / "korvelant-request-").string()));
        // The fake tool's record names the helper beside the program, quoted, as what it was asked
        // to run.
        EXPECT_NE(world.elevation().record().find("\"" + (world.bin() / "korvelant-network-helper").string() + "\""),
                  std::string::npos);

        // The stop runs as a task so the test can answer the stop frame while it waits.
        auto stopping = core::AbortableTask<SessionResult>::spawn(co_await asio::this_coro::executor,
                                                                  (*started)->stop_tunnel_session());
        EXPECT_EQ(co_await helper.next_frame(), testing::k_stop_frame);
        auto stopped = stopped_event();
        co_await helper.send(std::move(stopped));
        EXPECT_EQ(co_await stopping.join(), core::AbortableTask<SessionResult>::Result{SessionResult{}});
    });
}

TEST_F(StartTunnelSession, ClosesRivalsAndWaitsOnForTheHelper) {
    // The silent rival never sends a handshake, so this 1 s limit bounds how long it can hold the
    // start.
    const auto setup = world.setup(pool.executor(), TunnelTimeLimits{.handshake_limit = 1s});
    testing::run([&]() -> asio::awaitable<void> {
        Start start;
        co_await start.begin(setup);
        const std::string request_path = co_await world.elevation().next_launch();
        tcp::socket silent = co_await connect_raw(request_path);
        tcp::socket garbage = co_await connect_raw(request_path);
        co_await testing::send_raw(garbage, testing::frame("not json at all"));
        // The real helper connects last, after both rivals, and the start still accepts it.
        auto helper = co_await HelperSide::connect(request_path);
        auto verified = status_event(testing::ready_status(60000));
        co_await helper.send(std::move(verified));
        auto started = co_await start.result();
        CO_ASSERT(started.has_value());
        // Both rivals were sent away without a word beyond the handshake's first read.
        char byte = 0;
        auto [silent_end, silent_read] = co_await silent.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        // End of stream shows the start closed the rival's connection.
        EXPECT_EQ(silent_end, asio::error::eof);
        auto [garbage_end, garbage_read] = co_await garbage.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(garbage_end, asio::error::eof);
        started->reset();  // released: the session stops the helper itself
        EXPECT_EQ(co_await helper.next_frame(), testing::k_stop_frame);
    });
}

// Each row changes one thing in a fresh world and expects the start to fail with a given error, to
// call repair progress as listed, and to leave no listener or request file; launched says whether
// the fake elevation tool must have run.
TEST(StartTunnelSessionSteps, FailAsEachStepSaysAndLeaveNothingBehind) {
    const struct {
        std::string_view name;
        std::function<void(TunnelWorld&)> arrange;
        // 10 s for most rows; the unanswered-prompt row uses 300 ms so its approval_timeout comes
        // quickly.
        core::Duration launch_limit;
        bool launched;
        TunnelError expected;
        // Expected repairing flags in order, empty for rows that never reach a repair; the
        // changed-engine row expects true then false and fails at engine_repair before any launch.
        std::vector<bool> progress = {};
    } rows[] = {
        {"no helper beside the program", [](TunnelWorld& w) { fs::remove(w.bin() / "korvelant-network-helper"); }, 10s,
         false, TunnelError::of(TunnelFailureKind::permission)},
        {"a helper others may change", [](TunnelWorld& w) { fs::permissions(w.bin() / "korvelant-network-helper", fs::perms::others_write, fs::perm_options::add); }, 10s,
         false, TunnelError::of(TunnelFailureKind::permission)},
        {"a prompt nobody answers", [](TunnelWorld&) {}, 300ms, true,
         TunnelError::of(TunnelFailureKind::permission, TunnelStage::approval_timeout)},
        {"an engine that is not the pinned one", [](TunnelWorld& w) { testing::write_file(w.bin() / "sing-box", "changed", 0755); }, 10s,
         false, TunnelError::of(TunnelFailureKind::network, TunnelStage::engine_repair), {true, false}},
        {"a temporary directory that is not there", [](TunnelWorld& w) { fs::remove(w.tmp() / "requests"); }, 10s, false,
         TunnelError::of(TunnelFailureKind::permission, TunnelStage::request_create)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TunnelWorld world;
        TestPool pool;
        // arrange runs before the setup is built, so the setup sees the altered world.
        row.arrange(world);
        const auto setup = world.setup(pool.executor());
        testing::run([&]() -> asio::awaitable<void> {
            Start start;
            co_await start.begin(setup, row.launch_limit);
            auto started = co_await start.result();
            CO_ASSERT(!started.has_value());
            EXPECT_EQ(started.error(), row.expected);
            EXPECT_EQ(start.run->progress, row.progress);
            EXPECT_TRUE(testing::listening_ports().empty());
            // The fake pkexec may still be starting up: wait for its word.
            if (row.launched) co_await world.elevation().next_launch();
        });
        // Joining the pool waits for every blocking job before the tool's record and the request
        // directory are checked.
        pool.join();
        EXPECT_EQ(world.elevation().ran(), row.launched);
        // The row that removes the requests directory has nothing to check there.
        if (fs::exists(world.tmp() / "requests")) {
            EXPECT_TRUE(world.requests_left().empty());
        }
    }
}

TEST_F(StartTunnelSession, PassesOnTheHelpersFailureAfterStoppingTheSession) {
    const auto setup = world.setup(pool.executor());
    testing::run([&]() -> asio::awaitable<void> {
        Start start;
        co_await start.begin(setup);
        auto helper = co_await helper_of_next_launch();
        auto failure = failed_detailed(TunnelError::of(TunnelFailureKind::network));
        co_await helper.send(std::move(failure));
        auto started = co_await start.result();
        CO_ASSERT(!started.has_value());
        // The helper's detail had no stage, so the start passes it on staged at helper_callback.
        EXPECT_EQ(started.error(), TunnelError::of(TunnelFailureKind::network, TunnelStage::helper_callback));
        // The session had ended and was awaited before the start answered.
        EXPECT_TRUE(at_end(helper.socket()));
    });
}

TEST_F(StartTunnelSession, TimesOutWithoutAVerifiedTunnelAndStopsTheHelper) {
    const auto setup = world.setup(pool.executor());
    testing::run([&]() -> asio::awaitable<void> {
        Start start;
        // A 200 ms start limit with only an unverified status makes the start give up; it sends
        // the stop frame first, and the helper's stopped reply goes out before the result is read.
        co_await start.begin(setup, 10s, 200ms);
        auto helper = co_await helper_of_next_launch();
        auto first = status_event(testing::first_status());
        co_await helper.send(std::move(first));
        EXPECT_EQ(co_await helper.next_frame(), testing::k_stop_frame);
        auto stopped = stopped_event();
        co_await helper.send(std::move(stopped));
        auto started = co_await start.result();
        CO_ASSERT(!started.has_value());
        EXPECT_EQ(started.error(), TunnelError::of(TunnelFailureKind::startup_timeout));
    });
}

// Abandoned at each wait: the start lets go at once, whatever still runs on the pool, and what
// it made is gone, also what a pool job finishes after it.
TEST(StartTunnelSessionSteps, AnAbandonedStartLetsGoAtEachWait) {
    // The places an abandon can land, in the order a start reaches them.
    enum class Wait { engine_check, request_file, launch, connection, handshake, verified_tunnel };
    const struct {
        std::string_view name;
        Wait wait;
        // Index of the pool job TestPool holds; rows that wait after the launch pass the largest
        // size_t, so none of jobs 0, 1 and 2 used by the other rows is held.
        std::size_t held_job;
        bool launched;
    } rows[] = {
        {"the engine check", Wait::engine_check, 0, false},
        {"the request file", Wait::request_file, 1, false},
        {"the launch", Wait::launch, 2, false},
        {"the helper's connection", Wait::connection, static_cast<std::size_t>(-1), true},
        {"a handshake", Wait::handshake, static_cast<std::size_t>(-1), true},
        {"the verified tunnel", Wait::verified_tunnel, static_cast<std::size_t>(-1), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TunnelWorld world;
        TestPool pool{row.held_job};
        const auto setup = world.setup(pool.executor());
        testing::run([&]() -> asio::awaitable<void> {
            Start start;
            co_await start.begin(setup);
            std::optional<tcp::socket> rival;
            std::optional<HelperSide> helper;
            switch (row.wait) {
            case Wait::engine_check:
            case Wait::request_file:
            case Wait::launch:
                // reached() waits until the start is at the held job, so the abort lands while
                // that job is blocked.
                co_await pool.reached();
                break;
            case Wait::connection:
                // The tool has reported its launch but no helper connects, leaving the start
                // waiting for a connection.
                co_await world.elevation().next_launch();
                break;
            case Wait::handshake:
                // A raw connection that never sends the handshake holds the start in the handshake
                // wait.
                rival.emplace(co_await connect_raw(co_await world.elevation().next_launch()));
                break;
            case Wait::verified_tunnel: {
                helper.emplace(co_await HelperSide::connect(co_await world.elevation().next_launch()));
                auto first = status_event(testing::first_status());
                // An unverified status leaves a live session inside the start, still waiting for a
                // verified tunnel.
                co_await helper->send(std::move(first));
                break;
            }
            }
            // abandon returns without waiting for held pool jobs, which would otherwise keep this
            // run from ending.
            co_await start.abandon();
            EXPECT_TRUE(testing::listening_ports().empty());
            if (rival) {
                char byte = 0;
                auto [end, read] = co_await rival->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
                // End of stream shows the abort closed the pending handshake connection.
                EXPECT_EQ(end, asio::error::eof);
            }
            // A session it already had is released, and stops the helper.
            if (helper) {
                EXPECT_EQ(co_await helper->next_frame(), testing::k_stop_frame);
            }
        });
        // After the pool is joined, even a job that finished after the abort must have left no
        // request file.
        pool.join();
        EXPECT_TRUE(world.requests_left().empty());
        EXPECT_EQ(world.elevation().ran(), row.launched);
    }
}

// The controller's port: its settings reach the start, and the session comes back as its handle.
TEST_F(StartTunnelSession, ThroughTheControllersPortTakesItsSettingsAndHandsOverTheSession) {
    const auto client = make_tunnel_client(world.setup(pool.executor()));
    const TunnelSettings settings{.api_base_url = std::string{protocol::builtin_api_base_url()},
                                  .launch_limit = std::chrono::seconds{90},
                                  .start_limit = std::chrono::seconds{60}};
    testing::run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        using Started = std::expected<std::unique_ptr<TunnelSessionHandle>, TunnelError>;
        auto out = std::make_shared<std::optional<Started>>();
        // A lambda with no captures that takes its inputs by value, so the coroutine frame keeps
        // its own copies for as long as the task runs.
        auto start = [](std::shared_ptr<TunnelClient> c, TunnelSettings s, std::shared_ptr<std::optional<Started>> o) -> asio::awaitable<void> {
            *o = co_await c->start_tunnel_session(std::move(s), core::SecretString{"device-token"}, RepairProgress{});
        };
        auto task = core::AbortableTask<void>::spawn(executor, start(client, settings, out));
        auto helper = co_await helper_of_next_launch();
        auto verified = status_event(testing::ready_status(60000));
        co_await helper.send(std::move(verified));
        co_await task.join();
        CO_ASSERT(out->has_value() && (*out)->has_value());
        // out points to an optional holding an expected holding the handle; three dereferences
        // reach the unique_ptr.
        std::unique_ptr<TunnelSessionHandle> handle = std::move(***out);
        EXPECT_TRUE(tunnel_is_usable(handle->tunnel_status_snapshot()));

        // The free stop_tunnel_session takes ownership of the handle; nullopt as its result means
        // a clean stop.
        auto stopping = core::AbortableTask<std::optional<TunnelError>>::spawn(executor, stop_tunnel_session(std::move(handle)));
        EXPECT_EQ(co_await helper.next_frame(), testing::k_stop_frame);
        auto stopped = stopped_event();
        co_await helper.send(std::move(stopped));
        EXPECT_EQ(co_await stopping.join(), core::AbortableTask<std::optional<TunnelError>>::Result{std::nullopt});

        // Settings the start refuses never reach a listener.
        TunnelSettings refused = settings;
        // 121 s is one second over the start bound, so the start answers with a protocol error.
        refused.start_limit = std::chrono::seconds{121};
        *out = std::nullopt;
        auto refusing = core::AbortableTask<void>::spawn(executor, start(client, refused, out));
        co_await refusing.join();
        CO_ASSERT(out->has_value() && !(*out)->has_value());
        EXPECT_EQ((*out)->error(), TunnelError::protocol());
    });
}

}  // namespace
}  // namespace korvelant::runtime
