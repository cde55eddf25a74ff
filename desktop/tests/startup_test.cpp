/*
 * Exercises start-up turning an environment and a protocol profile into runtime settings: locating
 * the private configuration folder, choosing and normalising the API and portal base URLs,
 * building the runtime config, and ending with exit code 101 when no folder is found. FakeEnv
 * serves variables from a map and counts fallbacks to the password database, so each case controls
 * exactly what start-up sees. Calls to start_up run only inside EXPECT_EXIT children.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "korvelant/desktop/startup/environment.hpp"
#include "korvelant/desktop/startup/runtime_config.hpp"
#include "korvelant/desktop/startup/startup.hpp"
#include "korvelant/protocol/profile.hpp"

namespace {

using namespace korvelant::desktop;
using korvelant::protocol::production_profile;
using Vars = std::map<std::string, std::string, std::less<>>;

// Counts the password database lookups, so the tests see when start-up falls back to it.
struct FakeEnv {
    Vars vars;
    std::optional<std::string> password_home;
    int lookups = 0;

    // The returned lambdas capture this, so the FakeEnv must stay alive and in place while the
    // environment is used; each test keeps it in scope across the call.
    StartupEnvironment env() {
        return StartupEnvironment{
            .variable = [this](std::string_view name) -> std::optional<std::string> {
                // Vars is keyed with std::less<>, so find takes the string_view name without
                // building a std::string.
                auto it = vars.find(name);
                if (it == vars.end()) return std::nullopt;
                return it->second;
            },
            .password_home = [this]() {
                // Counted before answering, so a lookup that finds no home still shows up.
                ++lookups;
                return password_home;
            },
        };
    }
};

TEST(ConfigDir, FollowsHomeXdgAndPasswordDatabase) {
    struct Case {
        std::string_view name;
        Vars vars;
        std::optional<std::string> password_home;
        std::optional<std::string> expected;  // none: NoConfigDir
    };
    // The cases pin down these rules: XDG_CONFIG_HOME counts only when non-empty and absolute;
    // HOME is kept byte for byte, even relative, blank-padded or not UTF-8, with a trailing slash
    // dropped; an empty or unset HOME falls back to the password database, and an empty or absent
    // answer there gives NoConfigDir even when XDG_CONFIG_HOME is usable. E.g. HOME /home/u/ gives
    // /home/u/.config/korvelant.
    const Case cases[] = {
        {"home only", {{"HOME", "/home/u"}}, "/pw", "/home/u/.config/korvelant"},
        {"home with trailing slash", {{"HOME", "/home/u/"}}, "/pw", "/home/u/.config/korvelant"},
        {"absolute xdg", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/pw", "/cfg/korvelant"},
        {"xdg with trailing slash", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg/"}}, "/pw", "/cfg/korvelant"},
        {"relative xdg ignored", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "cfg"}}, "/pw",
         "/home/u/.config/korvelant"},
        {"empty xdg ignored", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}}, "/pw", "/home/u/.config/korvelant"},
        {"relative home kept", {{"HOME", "rel"}}, "/pw", "rel/.config/korvelant"},
        {"home with blanks kept", {{"HOME", " /h "}}, "/pw", " /h /.config/korvelant"},
        {"home as raw bytes", {{"HOME", "/home/\xFF"}}, "/pw", "/home/\xFF/.config/korvelant"},
        {"empty home uses password database", {{"HOME", ""}}, "/home/pw", "/home/pw/.config/korvelant"},
        {"unset home uses password database with xdg", {{"XDG_CONFIG_HOME", "/x"}}, "/home/pw", "/x/korvelant"},
        {"no home anywhere", {{"XDG_CONFIG_HOME", "/x"}}, std::nullopt, std::nullopt},
        {"empty password home", {{"HOME", ""}}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake is rebuilt for every case, with lookups at zero, so nothing carries over
        // between cases.
        FakeEnv fake{c.vars, c.password_home};
        const auto dir = resolve_config_dir(fake.env());
        if (c.expected) {
            ASSERT_TRUE(dir.has_value());
            // native() compares the raw path text, so the non-UTF-8 case is checked byte for byte.
            EXPECT_EQ(dir->native(), *c.expected);
        } else {
            ASSERT_FALSE(dir.has_value());
            EXPECT_EQ(dir.error(), ConfigDirError::NoConfigDir);
        }
    }
}

TEST(ConfigDir, HomeFromTheEnvironmentSkipsThePasswordDatabase) {
    FakeEnv fake{{{"HOME", "/home/u"}}, "/pw"};
    ASSERT_TRUE(resolve_config_dir(fake.env()).has_value());
    // Zero lookups shows the database is consulted only when HOME is empty or unset.
    EXPECT_EQ(fake.lookups, 0);
}

TEST(ConfigDir, NoHomeAbortsWithItsMessage) {
    EXPECT_EQ(startup_abort_message(ConfigDirError::NoConfigDir),
              "não foi possível resolver o diretório privado de configuração do usuário: NoConfigDir");
    FakeEnv fake{{}, std::nullopt};
    EXPECT_FALSE(read_startup_settings(fake.env(), production_profile()).has_value());
    // abort_startup must print the same text startup_abort_message returns before the process
    // dies.
    EXPECT_DEATH(abort_startup(ConfigDirError::NoConfigDir),
                 "não foi possível resolver o diretório privado de configuração do usuário: NoConfigDir");
}

TEST(ConfigDir, PasswordDatabaseKnowsThisUser) {
    // Every account this runs under has an entry with a home directory.
    const auto home = password_database_home();
    ASSERT_TRUE(home.has_value());
    EXPECT_FALSE(home->empty());
}

TEST(BaseUrl, OverrideIsUsedVerbatimThenLosesTrailingSlashes) {
    constexpr std::string_view built_in = "https://built.in";
    struct Case {
        std::string_view name;
        std::optional<std::string> value;
        std::string_view expected;
    };
    // An unset, empty, blank-only or non-UTF-8 override falls back to the built-in base; any other
    // value is used as given, without trimming or scheme check, and then only trailing slashes are
    // removed, so three slashes alone become empty and a slash followed by a blank stays.
    const Case cases[] = {
        {"unset", std::nullopt, "https://built.in"},
        {"empty", "", "https://built.in"},
        {"ascii blanks", " \t\n ", "https://built.in"},
        {"unicode blanks", "\xE2\x80\x83\xC2\xA0", "https://built.in"},
        {"not utf-8", "https://x.example/\xFF", "https://built.in"},
        {"plain override", "https://x.example", "https://x.example"},
        {"three trailing slashes", "https://x.example///", "https://x.example"},
        {"blanks are not trimmed", " https://x.example ", " https://x.example "},
        {"blank after slash keeps both", "https://x.example/ ", "https://x.example/ "},
        {"only slashes", "///", ""},
        {"no scheme check", "http://plain", "http://plain"},
        {"case kept", "HTTPS://X.Example/Path/", "HTTPS://X.Example/Path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEnv fake;
        if (c.value) fake.vars.emplace("KORVELANT_API_URL", *c.value);
        // Both steps run here, read_base_url choosing override or built-in and normalise_base_url
        // stripping slashes, and only their combined result is checked.
        EXPECT_EQ(normalise_base_url(read_base_url(fake.env(), "KORVELANT_API_URL", built_in)), c.expected);
    }
}

TEST(StartupSettings, ReadsBothUrlsIntoTheRuntimeSettings) {
    // Only the portal base is overridden: its two trailing slashes go, and the API base stays the
    // production profile's.
    FakeEnv fake{{{"HOME", "/h"}, {"KORVELANT_WEB_URL", "https://portal.test//"}}, std::nullopt};
    const auto settings = read_startup_settings(fake.env(), production_profile());
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->config_dir.native(), "/h/.config/korvelant");
    EXPECT_EQ(settings->api_base_url, production_profile().api_base_url);
    EXPECT_EQ(settings->web_base_url, "https://portal.test");

    const auto config = build_runtime_config(settings->api_base_url, settings->web_base_url);
    EXPECT_EQ(config.app_version, "0.1.3");
    EXPECT_EQ(config.api_base_url, settings->api_base_url);
    EXPECT_EQ(config.tunnel.api_base_url, config.api_base_url);
    EXPECT_EQ(config.web_base_url, "https://portal.test");
    EXPECT_EQ(config.tunnel.launch_limit, std::chrono::seconds{90});
    EXPECT_EQ(config.tunnel.start_limit, std::chrono::seconds{60});
    EXPECT_EQ(config.discord_stop_wait, std::chrono::seconds{8});
    EXPECT_EQ(config.discord_start_wait, std::chrono::seconds{10});
}

TEST(StartupSettings, StartUpBuildsTheRuntimeSettingsOrEndsWith101) {
    // Logging is installed once per process: each start runs in a child of its own.
    FakeEnv fake{{{"HOME", "/h"}, {"KORVELANT_API_URL", "https://api.test/"}, {"KORVELANT_LOG", ""}}, std::nullopt};
    // The block runs in a child whose EXPECT failures would not reach this process, so its check
    // is folded into the exit code; std::_Exit leaves without running exit handlers or
    // destructors.
    EXPECT_EXIT(
        {
            const auto started = start_up(fake.env(), production_profile());
            const bool right = started.settings.config_dir.native() == "/h/.config/korvelant" &&
                               started.config.api_base_url == "https://api.test" &&
                               started.config.tunnel.api_base_url == "https://api.test";
            std::_Exit(right ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");

    FakeEnv no_home{{}, std::nullopt};
    // The regex is anchored at both ends, so stderr must hold exactly the message and one newline.
    EXPECT_EXIT(start_up(no_home.env(), production_profile()), testing::ExitedWithCode(101),
                "^não foi possível resolver o diretório privado de configuração do usuário: NoConfigDir\n$");
}

TEST(StartupSettings, BuiltInBasesAreHttpsWithoutTrailingSlash) {
    const auto profile = production_profile();
    for (const std::string_view url : {profile.api_base_url, profile.portal_base_url}) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(url.starts_with("https://"));
        // Built-in bases are already normalised, so normalising them changes nothing.
        EXPECT_EQ(normalise_base_url(url), url);
    }
}

}  // namespace
