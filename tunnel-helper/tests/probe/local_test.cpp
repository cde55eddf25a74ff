/*
 * Tests run_tunnel_probes against local ports that offer no working SOCKS inbound. The first case
 * uses a port freed before the run, so the connect fails. The second uses a listener that accepts
 * but never replies, so only the probe's own limit or an outer deadline ends the run. Descriptor
 * counts taken before and after each run check that nothing is left open.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <boost/asio/ip/tcp.hpp>

#include "korvelant/helper/probe/probes.hpp"
#include "korvelant/testing/asio_test_support.hpp"

namespace korvelant::helper {
namespace {

using protocol::StartupFailure;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;
using testing::asio::awaitable;
using testing::tcp;

// Counts every entry, including the directory's own descriptor and its dot entries; only
// differences between calls are compared, so these constant extras cancel out.
std::size_t open_descriptors() {
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dir != nullptr && ::readdir(dir) != nullptr) ++count;
    if (dir != nullptr) ::closedir(dir);
    return count;
}

const core::SecretString k_password{"c2LvfvD8ETNcz0IiKGDku4R1e0HuMHU3"};

TEST(TunnelProbes, NothingListeningIsTheLocalConnection) {
    testing::run([]() -> awaitable<void> {
        std::uint16_t port = 0;
        {
            // The acceptor takes an ephemeral port and is destroyed when the block ends, leaving
            // that port with nothing listening when the probes connect.
            tcp::acceptor probe_port{co_await testing::asio::this_coro::executor, tcp::endpoint{tcp::v4(), 0}};
            port = probe_port.local_endpoint().port();
        }
        const ProbeSettings settings;
        const auto outcome = co_await run_tunnel_probes(k_password, port, settings);
        CO_ASSERT(!outcome);
        const protocol::EngineDiagnostic diagnostic{StartupFailure::wireguard, 111,
                                                    protocol::RedactedEngineMessage::fixed("probe: local SOCKS connection")};
        EXPECT_EQ(outcome.error(),
                  (TunnelError{TunnelFailureKind::network, TunnelStage::engine_start, 111, std::nullopt, diagnostic}));
    });
}

// An inbound that accepts and never answers: the limit ends the run in method negotiation, without
// numbers, and whatever ends the run leaves no socket behind.
TEST(TunnelProbes, LimitAndCancelLeaveNoDescriptor) {
    testing::run([]() -> awaitable<void> {
        auto executor = co_await testing::asio::this_coro::executor;
        tcp::acceptor silent{executor, tcp::endpoint{testing::asio::ip::address_v4::loopback(), 0}};
        core::set_close_on_exec(silent.native_handle());
        const auto port = silent.local_endpoint().port();
        // Taken after the listener is open, so its descriptor appears in both this count and the
        // later ones.
        const std::size_t before = open_descriptors();

        // The listener never replies, so this one-second limit is what ends the run.
        const ProbeSettings short_limit{.limit = std::chrono::milliseconds(1000)};
        const auto limited = co_await run_tunnel_probes(k_password, port, short_limit);
        CO_ASSERT(!limited);
        EXPECT_EQ(limited.error().kind, TunnelFailureKind::network);
        EXPECT_EQ(limited.error().native_code, std::nullopt);
        const protocol::EngineDiagnostic diagnostic{StartupFailure::wireguard, std::nullopt,
                                                    protocol::RedactedEngineMessage::fixed("probe: SOCKS method negotiation")};
        EXPECT_EQ(limited.error().engine_diagnostic, diagnostic);
        // The one connection the run opened sits in the backlog; the client's end is gone.
        EXPECT_EQ(open_descriptors(), before);

        const ProbeSettings settings;
        // The 100 ms deadline falls before the default limit, so the run is cancelled from
        // outside, and with_deadline gives an empty result.
        const auto cancelled = co_await core::with_deadline(run_tunnel_probes(k_password, port, settings),
                                                            std::chrono::milliseconds(100));
        EXPECT_FALSE(cancelled);
        EXPECT_EQ(open_descriptors(), before);
    });
}

}  // namespace
}  // namespace korvelant::helper
