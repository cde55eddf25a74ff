/*
 * Tests the startup logging code. It parses comma-separated filter text into directives, or
 * refuses the whole value, and resolves a target's threshold by its longest matching target. It
 * builds settings from environment variables with fallbacks. It writes real events through a file
 * sink to check level filtering, colour codes and UTC time stamps. The last test installs logging
 * globally twice and checks that the first install stays in force.
 */
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "korvelant/desktop/startup/logging.hpp"

namespace {

using namespace korvelant::desktop;

// Joins each directive's canonical text with commas, so an empty filter gives "" and " info ,
// a=error " compares as "info,a=error".
std::string texts(const LogFilter& filter) {
    std::string out;
    for (const auto& d : filter.directives) {
        if (!out.empty()) out += ",";
        out += directive_text(d);
    }
    return out;
}

TEST(LogFilter, ParsesDirectivesOrRefusesTheWholeValue) {
    struct Case {
        std::string_view name;
        std::string_view value;
        std::optional<std::string_view> directives;  // none: refused
    };
    const Case cases[] = {
        {"bare level", "info", "info"},
        {"level case-insensitive", "DEBUG", "debug"},
        {"target with level", "korvelant_desktop_lib=debug", "korvelant_desktop_lib=debug"},
        {"module path target", "a::b=warn,trace", "a::b=warn,trace"},
        {"bare target means every level", "korvelant_desktop_lib", "korvelant_desktop_lib=trace"},
        {"empty items skipped", ",info,,", "info"},
        {"blanks around items", " info , a=error ", "info,a=error"},
        {"empty value", "", ""},
        {"only commas", ",,", ""},
        {"unknown level", "a=loud", std::nullopt},
        {"one bad directive among good ones", "info,a=loud,debug", std::nullopt},
        {"missing target", "=info", std::nullopt},
        {"missing level", "a=", std::nullopt},
        {"two equals", "a=info=debug", std::nullopt},
        {"span syntax", "a[span]=info", std::nullopt},
        {"blank inside", "a b", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto filter = parse_log_filter(c.value);
        // ASSERT_EQ ends the test at the first case whose acceptance differs, so the dereference
        // of c.directives below only runs when both sides hold a value.
        ASSERT_EQ(filter.has_value(), c.directives.has_value());
        if (filter) {
            EXPECT_EQ(texts(*filter), *c.directives);
        }
    }
}

TEST(LogFilter, LongestMatchingTargetDecides) {
    // The bare "warn" is the threshold for targets that no directive names. For
    // "korvelant::api::session", both korvelant and korvelant::api match and the longer one gives
    // trace. "korvelant_desktop_lib" matches neither, so it falls back to warn.
    const auto filter = parse_log_filter("warn,korvelant=info,korvelant::api=trace,other=off");
    ASSERT_TRUE(filter.has_value());
    struct Case {
        std::string_view target;
        LogLevel level;
    };
    const Case cases[] = {
        {"korvelant", LogLevel::info},
        {"korvelant::api", LogLevel::trace},
        {"korvelant::api::session", LogLevel::trace},
        {"korvelant_desktop_lib", LogLevel::warn},  // a longer name, not a child
        {"other", LogLevel::off},
        {"", LogLevel::warn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(filter->threshold(c.target), c.level);
    }
    // Without a bare level directive, an unmatched target resolves to off, so nothing is written
    // for it.
    EXPECT_EQ(parse_log_filter("")->threshold("any"), LogLevel::off);
    EXPECT_EQ(parse_log_filter("a=debug")->threshold("b"), LogLevel::off);
}

TEST(LogSettings, FallBackToInfoAndColours) {
    struct Case {
        std::string_view name;
        std::map<std::string, std::string, std::less<>> vars;
        std::string_view directives;
        bool colours;
    };
    // A refused or non-UTF-8 KORVELANT_LOG falls back to info, but an empty one is accepted and
    // writes nothing. NO_COLOR turns colours off only when it is non-empty and valid UTF-8.
    const Case cases[] = {
        {"nothing set", {}, "info", true},
        {"debug", {{"KORVELANT_LOG", "debug"}}, "debug", true},
        {"bad directive", {{"KORVELANT_LOG", "debug,a=nope"}}, "info", true},
        {"not utf-8", {{"KORVELANT_LOG", "debug\xFF"}}, "info", true},
        {"empty filter writes nothing", {{"KORVELANT_LOG", ""}}, "", true},
        {"NO_COLOR empty", {{"NO_COLOR", ""}}, "info", true},
        {"NO_COLOR set", {{"NO_COLOR", "1"}}, "info", false},
        {"NO_COLOR not utf-8", {{"NO_COLOR", "\xFF"}}, "info", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fake environment that looks each name up in the case's map and never reports a
        // password home.
        const StartupEnvironment env{
            .variable = [&](std::string_view name) -> std::optional<std::string> {
                auto it = c.vars.find(name);
                if (it == c.vars.end()) return std::nullopt;
                return it->second;
            },
            .password_home = [] { return std::optional<std::string>{}; },
        };
        const auto settings = log_settings_from(env);
        EXPECT_EQ(texts(settings.filter), c.directives);
        EXPECT_EQ(settings.colours, c.colours);
    }
}

// Writes events through a real sink into a file and reads the lines back.
std::string write_events(const char* filter_text, bool colours) {
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    {
        const auto filter = parse_log_filter(filter_text);
        EXPECT_TRUE(filter.has_value());
        // The logger's target is korvelant_desktop_lib, so the filter's threshold for that name
        // decides which of the three events reach the file.
        auto log = make_logger("korvelant_desktop_lib", *filter, make_log_sink(colours, file));
        log->debug("debug event");
        log->info("info event");
        log->error("error event");
        // Flushing inside this scope puts every written line in the file before it is rewound and
        // read back.
        log->flush();
    }
    std::rewind(file);
    std::string out;
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    std::fclose(file);
    return out;
}

TEST(LogOutput, FilterAndColoursReachTheWrittenLines) {
    const auto info = write_events("info", true);
    EXPECT_EQ(info.find("debug event"), std::string::npos);
    // With colours on, the level name is followed by the reset sequence ESC[m before the target.
    EXPECT_NE(info.find(" INFO\x1b[m korvelant_desktop_lib: info event\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\x1b["), std::string::npos);

    const auto plain = write_events("debug", false);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_NE(plain.find("DEBUG korvelant_desktop_lib: debug event\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("ERROR korvelant_desktop_lib: error event\n"), std::string::npos);
    // Time stamps are UTC with a 'Z'.
    EXPECT_EQ(plain[4], '-');
    EXPECT_NE(plain.find("Z DEBUG"), std::string::npos);

    // An empty filter, and a filter that names only another target, both leave the file empty.
    EXPECT_TRUE(write_events("", true).empty());
    EXPECT_TRUE(write_events("other=trace", true).empty());
}

TEST(LogOutput, SecondInstallKeepsTheFirst) {
    // Logging is installed globally, so the second call must not replace the warn threshold with
    // trace. Both the named logger and spdlog's default logger keep the first level.
    init_logging(LogSettings{.filter = *parse_log_filter("warn"), .colours = false});
    init_logging(LogSettings{.filter = *parse_log_filter("trace"), .colours = false});
    EXPECT_EQ(logger("korvelant_desktop_lib")->level(), spdlog::level::warn);
    EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::warn);
}

}  // namespace
