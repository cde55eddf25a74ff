#pragma once

// Process-wide logging: events go to standard output, one line each, filtered by the
// KORVELANT_LOG directives and coloured unless NO_COLOR says otherwise.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelant/desktop/startup/environment.hpp"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace korvelant::desktop {

enum class LogLevel : std::uint8_t { trace, debug, info, warn, error, off };

// One directive: a bare level (`info`), a bare target (`korvelant_desktop_lib`, every level) or a
// target with a level (`korvelant_desktop_lib=debug`). A target matches itself and the targets below
// it (`a` matches `a::b`).
struct LogDirective {
    std::string target;  // empty: every target
    LogLevel level = LogLevel::trace;
    bool operator==(const LogDirective&) const = default;
};

struct LogFilter {
    std::vector<LogDirective> directives;

    // The least severe level written for `target`: the directive with the longest matching target
    // decides; with none matching, nothing is written (`off`).
    LogLevel threshold(std::string_view target) const;
    bool operator==(const LogFilter&) const = default;
};

inline constexpr std::string_view k_log_filter_variable = "KORVELANT_LOG";

// The directives of a filter value, or none when any one of them does not parse. Items are
// separated by ','; empty items are skipped, so the empty value gives a filter without directives.
std::optional<LogFilter> parse_log_filter(std::string_view value);

// The filter start-up uses: the variable's directives, or the single `info` directive when the
// variable is unset, not valid UTF-8 or holds a directive that does not parse.
LogFilter log_filter_from(const StartupEnvironment& env);

// Colours are on unless NO_COLOR holds a non-empty, valid UTF-8 value.
bool log_colours_from(const StartupEnvironment& env);

struct LogSettings {
    LogFilter filter;
    bool colours = true;
};
LogSettings log_settings_from(const StartupEnvironment& env);

std::string directive_text(const LogDirective& directive);

// Configures the process's logging once; a second call leaves the first configuration in place.
// Also makes spdlog's default logger (what libraries log through) obey the same filter.
void init_logging(const StartupEnvironment& env);
void init_logging(const LogSettings& settings);

// The pieces init_logging puts together, open for tests that write into a file of their own: a
// console sink (colours as asked, whether or not `out` is a terminal) with the line layout
// "time level target: message", and a logger for one target on it.
std::shared_ptr<spdlog::sinks::sink> make_log_sink(bool colours, std::FILE* out);
std::shared_ptr<spdlog::logger> make_logger(std::string_view target, const LogFilter& filter,
                                            std::shared_ptr<spdlog::sinks::sink> sink);

// The logger of one target, made on first use with the target's level from the installed filter.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace korvelant::desktop
