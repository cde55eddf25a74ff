#pragma once

// Shared pieces of the tunnel client's tests: statuses, the fake pkexec, a blocking pool that can
// hold one of its jobs, the helper's side of a session played from the test, and the world a
// session start runs in (a private temporary directory, a program directory with the helper and a
// verified engine).

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/repair_fixture.hpp"
#include "korvelant/core/async.hpp"
#include "korvelant/protocol/authentication.hpp"
#include "korvelant/protocol/frames.hpp"
#include "korvelant/protocol/messages.hpp"
#include "korvelant/protocol/session_request.hpp"
#include "korvelant/runtime/tunnel/session_start.hpp"
#include "korvelant/testing/asio_test_support.hpp"
#include "korvelant/testing/fixtures.hpp"

namespace korvelant::protocol {
// Failures and statuses read as their JSON in test output.
inline void PrintTo(const TunnelError& error, std::ostream* out) { *out << to_json(error); }
inline void PrintTo(const TunnelStatus& status, std::ostream* out) { *out << to_json(status); }
}  // namespace korvelant::protocol

namespace korvelant::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

// A ready, verified status with a lease expiry and `valid_ms` left.
inline protocol::TunnelStatus ready_status(std::uint64_t valid_ms) {
    protocol::TunnelStatus status;
    status.interface_name = "korvelant0";
    status.ready = true;
    status.tcp_verified = true;
    status.udp_verified = true;
    status.lease_expires_at = core::parse_rfc3339("2030-01-01T00:10:00Z");
    status.lease_valid_for_ms = valid_ms;
    return status;
}

// The helper's first status: the interface name and nothing known yet.
inline protocol::TunnelStatus first_status() {
    protocol::TunnelStatus status;
    status.interface_name = "korvelant0";
    return status;
}

inline void set_or_fail(const char* name, const std::string& value) {
    if (::setenv(name, value.c_str(), 1) != 0) setup_failed(errno, std::string{"setenv "} + name);
}

// An open FIFO that never reads end-of-file on its own: the fixture holds a writer too.
class Fifo {
public:
    explicit Fifo(const fs::path& path) : path_(path) {
        if (::mkfifo(path.c_str(), 0600) != 0) setup_failed(errno, "mkfifo " + path.string());
        read_.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        write_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!read_ || !write_) setup_failed(errno, "open " + path.string());
    }
    const fs::path& path() const { return path_; }

    // The next line written into the FIFO, without its line feed.
    asio::awaitable<std::string> next_line() {
        asio::posix::stream_descriptor in{co_await asio::this_coro::executor, ::fcntl(read_.get(), F_DUPFD_CLOEXEC, 0)};
        std::string line;
        while (!take_pending_line(line)) {
            char chunk[512];
            const std::size_t n = co_await in.async_read_some(asio::buffer(chunk), asio::use_awaitable);
            pending_.append(chunk, n);
        }
        co_return line;
    }

    // A whole line already written, without waiting for one; false when there is none.
    bool take_waiting_line(std::string& line) {
        while (!take_pending_line(line)) {
            char chunk[512];
            const ssize_t n = ::read(read_.get(), chunk, sizeof chunk);  // opened non-blocking
            if (n <= 0) return false;
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    // Moves the first whole line read so far into `line`, without its line feed.
    bool take_pending_line(std::string& line) {
        const auto end = pending_.find('\n');
        if (end == std::string::npos) return false;
        line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return true;
    }

    fs::path path_;
    core::UniqueFd read_;
    core::UniqueFd write_;
    std::string pending_;
};

// The fake pkexec (fake_pkexec.py), configured through this process's environment, which the
// launch passes on unchanged. The launch's own thread reaps each run; the fixture watches every run
// that has announced itself, so that no test ends while one still runs.
class FakeElevation {
public:
    explicit FakeElevation(const fs::path& dir) : log_(dir / "pkexec.record"), launched_(dir / "launched") {
        set_or_fail("KORVELANT_FAKE_PKEXEC_LOG", log_.string());
        set_or_fail("KORVELANT_FAKE_PKEXEC_FIFO", launched_.path().string());
        // Python would otherwise add LC_CTYPE to its own environment under the C locale.
        set_or_fail("PYTHONCOERCECLOCALE", "0");
    }
    FakeElevation(const FakeElevation&) = delete;
    FakeElevation& operator=(const FakeElevation&) = delete;
    ~FakeElevation() {
        ::unsetenv("KORVELANT_FAKE_PKEXEC_LOG");
        ::unsetenv("KORVELANT_FAKE_PKEXEC_FIFO");
        ::unsetenv("KORVELANT_FAKE_PKEXEC_HOLD");
        release();
        // Runs that announced themselves but were never read are waited for too. A run that has
        // not announced itself yet can wait for nothing: with the FIFO closed it ends at once.
        try {
            for (std::string line; launched_.take_waiting_line(line);) watch(line);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "a fake pkexec run could not be watched: " << error.what();
        }
        if (runs_ended(k_process_end_limit)) return;
        ADD_FAILURE() << "a fake pkexec run still ran when its test ended; killed";
        for (const auto& run : runs_) run.kill();
        static_cast<void>(runs_ended(k_process_end_limit));
    }

    static fs::path program() { return KORVELANT_FAKE_PKEXEC; }
    bool ran() const { return fs::exists(log_); }
    std::string record() const { return read_file(log_); }
    // The request path the next run was given, once it has written its record.
    asio::awaitable<std::string> next_launch() {
        const std::string line = co_await launched_.next_line();
        co_return watch(line);
    }
    // Whether every run heard of so far has ended, waiting up to `limit` for them.
    bool runs_ended(std::chrono::nanoseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        return std::all_of(runs_.begin(), runs_.end(), [&](const ProcessWatch& run) {
            return run.ended_within(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
        });
    }

    // Runs from now on stay until release(): they read this FIFO to its end.
    void hold(const fs::path& dir) {
        const fs::path path = dir / "hold";
        if (::mkfifo(path.c_str(), 0600) != 0) setup_failed(errno, "mkfifo " + path.string());
        // Read and write at once: opening it never waits, and the reader sees the end only when this closes.
        hold_.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!hold_) setup_failed(errno, "open " + path.string());
        set_or_fail("KORVELANT_FAKE_PKEXEC_HOLD", path.string());
    }
    void release() { hold_.reset(); }

private:
    // Watches the run a line "<pid> <start time> <request path>" announces; answers the path.
    std::string watch(const std::string& line) {
        std::istringstream fields{line};
        pid_t pid = 0;
        std::uint64_t start_time = 0;
        if (!(fields >> pid >> start_time) || fields.get() != ' ') throw std::runtime_error("a launch line without its run: " + line);
        runs_.emplace_back(pid, start_time);
        return line.substr(static_cast<std::size_t>(fields.tellg()));
    }

    fs::path log_;
    Fifo launched_;
    core::UniqueFd hold_;
    std::vector<ProcessWatch> runs_;
};

// --- a blocking pool that can hold one job ---------------------------------------------------------

struct PoolGate {
    std::atomic<std::size_t> posted{0};
    std::size_t held_job = static_cast<std::size_t>(-1);
    std::latch open{1};
    core::CancelFlag reached;  // raised when the held job is about to run
};

// Forwards jobs to a thread pool; the job numbered `held_job` (from 0, in the order posted) waits at
// the gate on the pool thread before it runs, as a slow file system or archive would.
class GatedExecutor {
public:
    using Inner = decltype(asio::require(std::declval<asio::thread_pool::executor_type>(), asio::execution::blocking.never));
    GatedExecutor(Inner inner, std::shared_ptr<PoolGate> gate) : inner_(std::move(inner)), gate_(std::move(gate)) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept {
        return asio::query(inner_, asio::execution::context);
    }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    GatedExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

    template <class F>
    void execute(F f) const {
        if (gate_->posted++ != gate_->held_job) {
            inner_.execute(std::move(f));
            return;
        }
        inner_.execute([gate = gate_, f = std::move(f)]() mutable {
            gate->reached.cancel();
            gate->open.wait();
            f();
        });
    }
    bool operator==(const GatedExecutor& other) const noexcept { return inner_ == other.inner_ && gate_ == other.gate_; }
    bool operator!=(const GatedExecutor& other) const noexcept { return !(*this == other); }

private:
    Inner inner_;
    std::shared_ptr<PoolGate> gate_;
};

// A one-thread blocking pool. With a held job, everything posted after it waits behind it too.
class TestPool {
public:
    explicit TestPool(std::size_t held_job = static_cast<std::size_t>(-1)) : gate_(std::make_shared<PoolGate>()) {
        gate_->held_job = held_job;
    }
    TestPool(const TestPool&) = delete;
    TestPool& operator=(const TestPool&) = delete;
    ~TestPool() { join(); }

    asio::any_io_executor executor() {
        return GatedExecutor{asio::require(pool_.get_executor(), asio::execution::blocking.never), gate_};
    }
    // Resumes once the held job has reached the gate.
    asio::awaitable<void> reached() const { return gate_->reached.wait(); }
    void release() {
        if (!released_) gate_->open.count_down();
        released_ = true;
    }
    // Lets every job run and waits until all have.
    void join() {
        release();
        pool_.join();
    }

private:
    asio::thread_pool pool_{1};
    std::shared_ptr<PoolGate> gate_;
    bool released_ = false;
};

// --- the helper's side ------------------------------------------------------------------------------

// Plays the helper from the test: reads the request file as the helper would, connects back and
// runs the helper's half of the handshake.
class HelperSide {
public:
    static asio::awaitable<HelperSide> connect(const std::string& request_path) {
        const std::string text = read_file(request_path);
        auto request = protocol::read_session_request(text);
        if (!request) throw std::runtime_error("unreadable request file " + request_path);
        tcp::socket socket{co_await asio::this_coro::executor};
        co_await socket.async_connect(tcp::endpoint{asio::ip::address_v4::loopback(), request->control_port},
                                      asio::use_awaitable);
        auto proved = co_await protocol::root_handshake(socket, request->control_nonce.view());
        if (!proved) throw std::runtime_error("the desktop side refused the handshake");
        co_return HelperSide{std::move(socket)};
    }

    asio::awaitable<void> send(protocol::Event event) {
        auto sent = co_await protocol::write_message(socket_, event);
        if (!sent) throw std::runtime_error("could not send an event");
    }
    // The next command frame exactly as it arrived, or empty text at the end of the stream.
    asio::awaitable<std::string> next_frame() { return receive_raw_frame(socket_); }
    tcp::socket& socket() { return socket_; }

private:
    explicit HelperSide(tcp::socket socket) : socket_(std::move(socket)) {}
    tcp::socket socket_;
};

inline const std::string k_check_frame = frame(R"({"type":"check"})");
inline const std::string k_stop_frame = frame(R"({"type":"stop"})");

// --- the world a session start runs in --------------------------------------------------------------

// The loopback ports this process listens on.
inline std::set<unsigned> listening_ports() {
    std::set<std::string> sockets;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
    }
    std::set<unsigned> ports;
    std::istringstream table{read_file("/proc/self/net/tcp")};
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields{line};
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && sockets.contains(inode)) ports.insert(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
    return ports;
}

inline const std::string k_engine_bytes = "the engine the test manifest names";

// A private TMPDIR, a program directory holding the helper and an engine the test manifest
// verifies, and the fake pkexec.
class TunnelWorld {
public:
    TunnelWorld() : elevation_(tmp_.path()) {
        write_file(bin_ / std::string(runtime::k_helper_file_name), "#!/bin/false\n", 0755);
        write_file(bin_ / "sing-box", k_engine_bytes, 0755);
        set_or_fail("TMPDIR", (tmp_ / "requests").string());
        fs::create_directory(tmp_ / "requests");
    }
    TunnelWorld(const TunnelWorld&) = delete;
    TunnelWorld& operator=(const TunnelWorld&) = delete;
    ~TunnelWorld() { ::unsetenv("TMPDIR"); }

    std::shared_ptr<runtime::TunnelClientSetup> setup(asio::any_io_executor pool, runtime::TunnelTimeLimits limits = {}) const {
        ManifestFields fields;
        fields.archive_sha256 = std::string(64, '0');
        fields.binary_sha256 = sha256_hex(Bytes(k_engine_bytes.begin(), k_engine_bytes.end()));
        runtime::HttpGet offline = [](std::string_view, const runtime::HttpGetSettings&, runtime::HttpResponseHandler&) -> std::expected<void, runtime::HttpGetFailure> {
            return std::unexpected(runtime::HttpGetFailure{"no network in the tests"});
        };
        auto setup = std::make_shared<runtime::TunnelClientSetup>();
        setup->elevation_program = FakeElevation::program().string();
        setup->executable_directory = bin_.path();
        setup->engine = std::make_shared<const runtime::EngineRepair>(spec_with(manifest_text(fields)), bin_.path(), offline);
        setup->pool = std::move(pool);
        setup->limits = limits;
        return setup;
    }

    const fs::path& bin() const { return bin_.path(); }
    const fs::path& tmp() const { return tmp_.path(); }
    // What the starts left in the temporary directory.
    std::vector<std::string> requests_left() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp_ / "requests")) names.push_back(entry.path().filename().string());
        return names;
    }
    FakeElevation& elevation() { return elevation_; }

private:
    TempDir tmp_;
    TempDir bin_{0755};
    FakeElevation elevation_;
};

}  // namespace korvelant::testing
