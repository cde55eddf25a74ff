#pragma once

// Privileged sessions without a helper: a tunnel client whose starts, and sessions whose checks,
// answer as scripted (verified, a failure, or a hang until `finish`), and which count what was done
// to them. Each start, check, stop and release is also handed to `on_event` as a JSON line, so the
// devtool's driver can print it. No test framework here: the driver includes it too.

#include <condition_variable>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvelant/core/async.hpp"
#include "korvelant/core/json.hpp"
#include "korvelant/protocol/tunnel_error.hpp"
#include "korvelant/protocol/tunnel_status.hpp"
#include "korvelant/runtime/controller/tunnel_port.hpp"

namespace korvelant::runtime::controller_test {

// A status that reports a working tunnel (ready, verified, with a lease expiry).
inline protocol::TunnelStatus usable_tunnel_status() {
    protocol::TunnelStatus status;
    status.interface_name = "korvelant0";
    status.ready = status.tcp_verified = status.udp_verified = true;
    status.lease_expires_at = core::parse_rfc3339("2030-01-01T00:00:00Z");
    status.lease_valid_for_ms = 60'000;
    return status;
}

enum class TunnelReply { verified, fail, hang };

// How starts or checks answer from now on; `error` for `fail`.
struct TunnelScript {
    TunnelReply reply = TunnelReply::verified;
    protocol::TunnelError error = protocol::TunnelError::of(protocol::TunnelFailureKind::network);
    // A hang that an abort does not end, as a start stuck in blocking work: only `finish` does.
    bool ignores_abort = false;
};

// What fake sessions report and what was done to them. One record may serve many sessions.
struct FakeSessionRecord {
    std::mutex mutex;
    std::condition_variable changed;
    protocol::TunnelStatus status;
    TunnelScript check;  // how checks answer
    int checks = 0;
    int stops = 0;
    int releases = 0;
    int hanging = 0;  // starts and checks waiting for `finish`
    std::function<void()> on_stop;                    // runs inside the stop, on the stopping task
    std::function<void(std::string_view)> on_event;  // a JSON line per start, check, stop, release
    core::CancelFlag finish_flag;

    // Ends every hang: hanging starts give verified sessions, hanging checks answer the status.
    void finish() {
        std::lock_guard lock{mutex};
        finish_flag.cancel();
        finish_flag = core::CancelFlag{};
    }
    void event(std::string_view name) {
        std::function<void(std::string_view)> sink;
        {
            std::lock_guard lock{mutex};
            sink = on_event;
        }
        if (!sink) return;
        core::json::Writer w;
        w.begin_object().key("tunnel").string(name).end_object();
        sink(w.take().view());
    }
    // Blocks the test's thread until `ready` holds (checked under the record's lock), at most a minute.
    bool await(const std::function<bool(const FakeSessionRecord&)>& ready) {
        std::unique_lock lock{mutex};
        return changed.wait_for(lock, std::chrono::seconds{60}, [&] { return ready(*this); });
    }
    // Waits for `finish`; cancellable. Counts itself as hanging meanwhile.
    boost::asio::awaitable<void> hang(bool ignores_abort = false) {
        if (ignores_abort) {
            co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
        }
        core::CancelFlag flag;
        {
            std::lock_guard lock{mutex};
            flag = finish_flag;
            ++hanging;
            changed.notify_all();
        }
        struct Count {
            FakeSessionRecord* record;
            ~Count() {
                std::lock_guard lock{record->mutex};
                --record->hanging;
                record->changed.notify_all();
            }
        } count{this};
        co_await flag.wait();
    }
    void bump(int FakeSessionRecord::*counter) {
        std::lock_guard lock{mutex};
        ++(this->*counter);
        changed.notify_all();
    }
};

class FakeTunnelSessionHandle final : public TunnelSessionHandle {
public:
    explicit FakeTunnelSessionHandle(std::shared_ptr<FakeSessionRecord> record) : record_(std::move(record)) {}
    ~FakeTunnelSessionHandle() override {
        record_->bump(&FakeSessionRecord::releases);
        record_->event("released");
    }

    protocol::TunnelStatus tunnel_status_snapshot() const override {
        std::lock_guard lock{record_->mutex};
        return record_->status;
    }
    boost::asio::awaitable<std::expected<protocol::TunnelStatus, protocol::TunnelError>> check_tunnel_session() override {
        record_->bump(&FakeSessionRecord::checks);
        record_->event("check");
        TunnelScript script;
        {
            std::lock_guard lock{record_->mutex};
            script = record_->check;
        }
        if (script.reply == TunnelReply::fail) co_return std::unexpected(script.error);
        if (script.reply == TunnelReply::hang) co_await record_->hang();
        co_return tunnel_status_snapshot();
    }
    boost::asio::awaitable<std::optional<protocol::TunnelError>> stop() override {
        record_->bump(&FakeSessionRecord::stops);
        record_->event("stop");
        std::function<void()> on_stop;
        {
            std::lock_guard lock{record_->mutex};
            on_stop = record_->on_stop;
        }
        if (on_stop) on_stop();
        co_return std::nullopt;
    }

private:
    std::shared_ptr<FakeSessionRecord> record_;
};

// Starts fake sessions that all share one record.
class ScriptedTunnelClient final : public TunnelClient {
public:
    ScriptedTunnelClient() { sessions->status = usable_tunnel_status(); }

    const std::shared_ptr<FakeSessionRecord> sessions = std::make_shared<FakeSessionRecord>();

    void script_starts(TunnelScript script) {
        std::lock_guard lock{sessions->mutex};
        start_ = std::move(script);
    }
    void script_checks(TunnelScript script) {
        std::lock_guard lock{sessions->mutex};
        sessions->check = std::move(script);
    }
    void set_status(protocol::TunnelStatus status) {
        std::lock_guard lock{sessions->mutex};
        sessions->status = std::move(status);
    }
    int starts() {
        std::lock_guard lock{sessions->mutex};
        return starts_;
    }
    // What the last start was given.
    std::optional<TunnelSettings> last_settings() {
        std::lock_guard lock{sessions->mutex};
        return last_settings_;
    }
    std::optional<std::string> last_device_token() {
        std::lock_guard lock{sessions->mutex};
        return last_token_;
    }
    RepairProgress last_progress() {
        std::lock_guard lock{sessions->mutex};
        return last_progress_;
    }

    boost::asio::awaitable<std::expected<std::unique_ptr<TunnelSessionHandle>, protocol::TunnelError>>
    start_tunnel_session(TunnelSettings settings, core::SecretString device_token, RepairProgress progress) override {
        TunnelScript script;
        {
            std::lock_guard lock{sessions->mutex};
            ++starts_;
            last_settings_ = settings;
            last_token_ = std::string{device_token.view()};
            last_progress_ = progress;
            script = start_;
            sessions->changed.notify_all();
        }
        if (auto sink = event_sink()) {
            core::json::Writer w;
            w.begin_object().key("tunnel").string("start");
            w.key("launch_limit_s").number(static_cast<std::uint64_t>(settings.launch_limit.count()));
            w.key("start_limit_s").number(static_cast<std::uint64_t>(settings.start_limit.count()));
            w.key("device_token").boolean(!device_token.view().empty());
            w.end_object();
            sink(w.take().view());
        }
        if (script.reply == TunnelReply::fail) co_return std::unexpected(script.error);
        if (script.reply == TunnelReply::hang) co_await sessions->hang(script.ignores_abort);
        co_return std::make_unique<FakeTunnelSessionHandle>(sessions);
    }

private:
    std::function<void(std::string_view)> event_sink() {
        std::lock_guard lock{sessions->mutex};
        return sessions->on_event;
    }

    TunnelScript start_;
    int starts_ = 0;
    std::optional<TunnelSettings> last_settings_;
    std::optional<std::string> last_token_;
    RepairProgress last_progress_;
};

}  // namespace korvelant::runtime::controller_test
