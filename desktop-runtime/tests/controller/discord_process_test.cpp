// The controller's Discord steps with the real Linux platform adapter and real processes of the fake
// Discord client: a restart from a Discord started with a proxy auto-config to one started with
// --no-proxy-server, and a Discord that ignores the stop signal.

#include <csignal>

#include "../platform/test_support.hpp"
#include "controller_harness.hpp"
#include "korvelant/runtime/controller/discord_setup.hpp"
#include "korvelant/runtime/controller/exit_paths.hpp"
#include "korvelant/runtime/controller/restart_upkeep.hpp"
#include "korvelant/runtime/platform/linux_platform.hpp"

namespace korvelant::runtime::controller_test {
namespace {

using korvelant::testing::FakeDiscordChild;
using korvelant::testing::FakeDiscordInstall;
using korvelant::testing::wait_for_record;
using SetupAnswer = std::expected<DiscordSetupOutcome, std::string>;

std::shared_ptr<DesktopPlatform> platform_for(const FakeDiscordInstall& install) {
    LinuxPlatform::Paths paths;
    paths.launchers = {DiscordLauncher{install.binary().string(), DiscordInstallType::native}};
    return std::make_shared<LinuxPlatform>(std::move(paths), std::nullopt);
}

SetupAnswer setup(ControllerHarness& h, bool consent) {
    return h.run(run_discord_setup(*h.controller, h.controller->current_cancel_token(), consent, true));
}

std::string status_label(ControllerHarness& h) { return h.controller->read_state()->status_label; }

TEST(DiscordRestartWithProcesses, FromAProxyAutoConfigToADirectConnection) {
    FakeDiscordInstall install;
    ControllerHarness h{{}, platform_for(install)};
    h.activate();
    FakeDiscordChild running{install, {"--proxy-pac-url=http://127.0.0.1:1/proxy.pac"}};
    ASSERT_TRUE(running.ready());

    const auto stopped = setup(h, true);
    ASSERT_TRUE(stopped) << stopped.error();
    apply_discord_outcome(*h.controller, *stopped);
    EXPECT_EQ(status_label(h), "Finalizando reinicialização do Discord");
    running.reap();  // it exited on the stop signal

    // The restart upkeep reopens it once it has exited.
    EXPECT_TRUE(h.run(maintain_discord(*h.controller, false)));
    EXPECT_EQ(status_label(h), "Verificando inicialização do Discord");
    // The install ends it with the test.
    const auto reopened = wait_for_record(install.record(), std::nullopt, 2);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->argv, std::vector<std::string>{"--no-proxy-server"});

    EXPECT_FALSE(h.run(maintain_discord(*h.controller, false)));
    const auto configured = setup(h, false);
    ASSERT_TRUE(configured) << configured.error();
    EXPECT_EQ(configured->status_label, "Discord configurado");
}

TEST(DiscordRestartWithProcesses, ADiscordThatIgnoresTheStopKeepsTheProgramUntilItExits) {
    FakeDiscordInstall install{"Discord", "ignore-term\n"};
    ControllerHarness h{{}, platform_for(install)};
    h.activate();
    auto record = h.discord_record();
    record.stop_timeout = std::chrono::milliseconds{100};
    h.set_discord_record(record);
    FakeDiscordChild running{install, {"--proxy-pac-url=http://127.0.0.1:1/proxy.pac"}};
    ASSERT_TRUE(running.ready());

    const auto stopped = setup(h, true);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->status_label, "Finalizando reinicialização do Discord");
    EXPECT_TRUE(running.running());
    EXPECT_EQ(h.run(command_quit_app(h.runtime, h.shell)),
              (std::expected<void, std::string>{std::unexpect, std::string{k_discord_still_closing}}));
    EXPECT_FALSE(h.controller->closing.load());

    running.kill_and_reap();
    EXPECT_EQ(h.run(command_quit_app(h.runtime, h.shell)), (std::expected<void, std::string>{}));
    EXPECT_EQ(h.shell->exits(), std::vector<int>{0});
    // The install ends it with the test.
    const auto reopened = wait_for_record(install.record(), std::nullopt, 2);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->argv, std::vector<std::string>{"--no-proxy-server"});
}

}  // namespace
}  // namespace korvelant::runtime::controller_test
