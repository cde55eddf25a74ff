// korvelant-desktop as a test-profile build makes it: this test links the test profile unit in place
// of the shipped one and takes the profile from program_profile(), as the program's main does. With
// no variable set, start-up names the test service for both bases, the service session trusts the
// build tree's certificate authority, and the engine check accepts only the stand-in engine. Runs in
// a private network (scripts/with-netns): the profile's port is fixed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvelant/desktop/startup/startup.hpp"
#include "korvelant/protocol/profile.hpp"
#include "korvelant/protocol/test_profile.hpp"
#include "korvelant/runtime/engine/https_transport.hpp"
#include "korvelant/runtime/engine/repair.hpp"
#include "korvelant/testing/fake_service.hpp"
#include "korvelant/testing/fixtures.hpp"

namespace korvelant::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path k_test_profile_dir = KORVELANT_TEST_PROFILE_DIR;

const std::string k_policy_body =
    R"({"min_supported_version":"0.1.0","latest_version":"0.2.0","auto_relaunch_enabled":true,)"
    R"("maintenance_mode":false,"maintenance_message":null,"allowed_hosts":["discord.com"],)"
    R"("lease_refresh_interval_secs":3600,"downloads":{"linux_deb":null}})";

// A user's environment with a home and nothing of ours: no base, no log filter.
StartupEnvironment home_only(std::string home) {
    return StartupEnvironment{
        .variable = [home = std::move(home)](std::string_view name) -> std::optional<std::string> {
            if (name == "HOME") return home;
            return std::nullopt;
        },
        .password_home = [] { return std::optional<std::string>{}; },
    };
}

TEST(TestProfileProgram, StartUpReachesTheTestServiceWithoutAnOverride) {
    // The service as the systest walk runs it: the test CA's localhost leaf, the profile's port.
    const json scenario{{"routes", json::array({json{{"method", "GET"},
                                                     {"path", "/v1/client/policy"},
                                                     {"responses", json::array({json{{"body", k_policy_body}}})}}})}};
    auto service = testing::FakeService::start(
        scenario.dump(), {.address = "127.0.0.1", .port = 18443, .certificate_dir = k_test_profile_dir / "ca"});
    ASSERT_TRUE(service.has_value()) << service.error();

    // Start-up runs once per process: logging is installed by the first.
    const testing::TempDir home;
    const StartupResult started = start_up(home_only(home.path().string()), protocol::program_profile());
    EXPECT_EQ(started.settings.api_base_url, "https://localhost:18443");
    EXPECT_EQ(started.settings.web_base_url, "https://localhost:18443");
    EXPECT_EQ(started.config.tunnel.api_base_url, "https://localhost:18443");

    const auto policy = make_api_session(started)->request_client_policy();
    ASSERT_TRUE(policy.has_value()) << policy.error().to_json();
    EXPECT_EQ(policy->lease_refresh_interval_secs, 3600U);
    const auto requests = service->requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].header("Host"), "localhost:18443");

    // The shipped profile's trust refuses the same service: the anchor came from the profile.
    StartupResult shipped = started;
    shipped.profile = protocol::production_profile();
    EXPECT_FALSE(make_api_session(shipped)->request_client_policy().has_value());
    EXPECT_EQ(service->requests().size(), 1U);
}

TEST(TestProfileProgram, EngineCheckAcceptsOnlyTheStandInEngine) {
    const testing::TempDir dir;
    fs::copy_file(k_test_profile_dir / "sing-box", dir.path() / runtime::k_engine_file_name);
    const runtime::EngineRepair test_build{runtime::program_engine_spec(protocol::program_profile()), dir.path(),
                                           runtime::make_https_get()};
    EXPECT_TRUE(test_build.verify().has_value());
    const runtime::EngineRepair shipped{runtime::production_engine_spec(), dir.path(), runtime::make_https_get()};
    EXPECT_FALSE(shipped.verify().has_value());
}

}  // namespace
}  // namespace korvelant::desktop
