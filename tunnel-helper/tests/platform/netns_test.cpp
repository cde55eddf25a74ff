// Runs under scripts/with-netns: a fresh network namespace of its own, where the test may add
// interfaces and routes that vanish with it.

#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "korvelant/helper/platform/routes.hpp"
#include "korvelant/helper/tunnel_interface.hpp"
#include "korvelant/testing/fixtures.hpp"

namespace korvelant::helper {
namespace {

// Each test needs root and a namespace holding only loopback interfaces; without them it is
// skipped rather than touching the host's network.
class FreshNetworkNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        if (!testing::only_loopback_interfaces()) GTEST_SKIP() << "run under scripts/with-netns: this namespace is not ours";
    }

    // The namespace outlives each test: what one test made must not make the next one skip.
    void TearDown() override {
        // Errors are ignored because a test may already have deleted its link, as
        // FindsALeftOverTunnelInterface does.
        for (const auto& name : made_) static_cast<void>(std::system(("ip link delete " + name + " 2>/dev/null").c_str()));
    }

    // Runs ip through the shell; a failing ASSERT here leaves only this helper, so the calling
    // test carries on.
    static void ip(const std::string& arguments) { ASSERT_EQ(std::system(("ip " + arguments).c_str()), 0) << arguments; }
    // Called before each link is created, so TearDown removes the link even if a later step fails.
    void made(std::string name) { made_.push_back(std::move(name)); }

private:
    std::vector<std::string> made_;
};

TEST_F(FreshNetworkNamespace, PinsTheLowestMetricDefaultRouteAndKeepsIpv6OnlyWithARoute) {
    // Nothing but loopback: its reject routes are no IPv6 default route.
    const auto fresh = inspect_default_routes();
    EXPECT_FALSE(fresh.ipv6_default_route);
    EXPECT_EQ(fresh.ipv4_default_interface, std::nullopt);

    // Deleting either end of a veth pair removes both ends, so only the named end is recorded.
    for (const std::string pair : {"kv-wlan", "kv-eth"}) {
        made(pair);
        ip("link add " + pair + " type veth peer name " + pair + "-peer");
        ip("link set " + pair + " up");
        ip("link set " + pair + "-peer up");
    }
    // kv-wlan gets its default route first, with metric 600, and kv-eth gets metric 100, so order
    // alone would pick the wrong interface.
    ip("addr add 192.0.2.1/24 dev kv-wlan");
    ip("addr add 198.51.100.1/24 dev kv-eth");
    ip("route add default via 192.0.2.254 dev kv-wlan metric 600");
    ip("route add default via 198.51.100.254 dev kv-eth metric 100");
    // nodad skips duplicate address detection, so the address and the IPv6 default route through
    // it are usable at once.
    ip("-6 addr add 2001:db8:1::1/64 dev kv-wlan nodad");
    ip("-6 route add default via 2001:db8:1::fe dev kv-wlan");

    const auto routes = inspect_default_routes();
    EXPECT_TRUE(routes.ipv6_default_route);
    // The kernel lists default routes by metric, so the metric-100 route comes first here.
    EXPECT_EQ(routes.ipv4_default_interface, "kv-eth");

    // The first byte is 1 and the rest are zero.
    const std::array<std::uint8_t, 32> key{1};
    core::TunnelLeaseResponse lease;
    lease.public_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
    lease.server_public_key = "ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=";
    lease.ipv4 = *core::parse_ipv4("10.204.0.2");
    lease.ipv6 = *core::parse_ipv6("fd42:6b76:6c6e::2");
    lease.server_endpoint = *core::parse_socket_address("185.1.2.3:51820");
    lease.issued_at = *core::UtcTime::from_civil(2031, 1, 1, 0, 0, 0);
    lease.expires_at = *lease.issued_at.plus_seconds(300);
    auto config = build_engine_config(lease, lease.issued_at, key, k_interface_name, 41000, "password");
    ASSERT_TRUE(config.has_value());
    // The serialized config checked below must name kv-eth, the interface route inspection picked,
    // with automatic detection off.
    adjust_engine_config(*config);
    const auto text = serialize_engine_config(*config);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->view().find(R"("address":["198.18.255.1/30","fdfe:6b76:6c6e::1/126"])"), std::string_view::npos);
    EXPECT_NE(text->view().find(R"("auto_detect_interface":false,"default_interface":"kv-eth","final")"),
              std::string_view::npos);
}

TEST_F(FreshNetworkNamespace, FindsALeftOverTunnelInterface) {
    // The interface is absent at first. It is refused with an engine error while a tun device of
    // that name exists, then accepted again once that device is deleted.
    EXPECT_TRUE(ensure_interface_absent(k_interface_name).has_value());
    made(std::string{k_interface_name});
    ip("tuntap add mode tun name " + std::string{k_interface_name});
    const auto found = ensure_interface_absent(k_interface_name);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), protocol::TunnelError::of(protocol::TunnelFailureKind::engine));
    ip("link delete " + std::string{k_interface_name});
    EXPECT_TRUE(ensure_interface_absent(k_interface_name).has_value());
}

}  // namespace
}  // namespace korvelant::helper
