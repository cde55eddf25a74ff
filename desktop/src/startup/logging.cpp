/*
 * Configures spdlog from a filter string of comma-separated directives and hands out one logger
 * per target. init_logging stores the first settings and a shared stdout sink under a mutex and
 * installs a default logger with no target; later calls change nothing. logger(target) returns a
 * registered logger of that name, or else makes one whose level is the filter's threshold for the
 * target. Every record is flushed as it is written and shows a UTC timestamp, the padded level,
 * the target and the message.
 */
#include "korvelant/desktop/startup/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <mutex>
#include <utility>

#include "korvelant/core/text.hpp"

namespace korvelant::desktop {

namespace {

std::optional<LogLevel> parse_level(std::string_view text) {
    // Matched through core::equals_ignoring_case against these six names; "warning" and "err" are
    // not among them.
    constexpr std::array<std::pair<std::string_view, LogLevel>, 6> names{{
        {"trace", LogLevel::trace},
        {"debug", LogLevel::debug},
        {"info", LogLevel::info},
        {"warn", LogLevel::warn},
        {"error", LogLevel::error},
        {"off", LogLevel::off},
    }};
    for (const auto& [name, level] : names) {
        if (core::equals_ignoring_case(text, name)) return level;
    }
    return std::nullopt;
}

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::trace: return "trace";
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::warn: return "warn";
        case LogLevel::error: return "error";
        case LogLevel::off: return "off";
    }
    return "off";
}

// Targets are module paths: letters, digits, '_', '-', '.' and the "::" separators.
bool is_target(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.' || c == ':';
        if (!ok) return false;
    }
    return true;
}

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<LogDirective> parse_directive(std::string_view item) {
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) {
        // A bare level sets the default for every target, and a bare target enables it at trace. A
        // word such as "debug" parses as a level, never as a target of that name.
        if (auto level = parse_level(item)) return LogDirective{.target = {}, .level = *level};
        if (is_target(item)) return LogDirective{.target = std::string{item}, .level = LogLevel::trace};
        return std::nullopt;
    }
    const auto target = item.substr(0, equals);
    const auto level = parse_level(item.substr(equals + 1));
    // Example: "net::http=warn" gives target net::http at warn, while "net=loud" and "=warn"
    // reject the item.
    if (!is_target(target) || !level) return std::nullopt;
    return LogDirective{.target = std::string{target}, .level = *level};
}

// A directive matches its own target and any path below it at a :: boundary: "net" matches "net"
// and "net::http" but not "network", and an empty directive matches everything.
bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::trace: return spdlog::level::trace;
        case LogLevel::debug: return spdlog::level::debug;
        case LogLevel::info: return spdlog::level::info;
        case LogLevel::warn: return spdlog::level::warn;
        case LogLevel::error: return spdlog::level::err;
        case LogLevel::off: return spdlog::level::off;
    }
    return spdlog::level::off;
}

// Upper-case level names padded to one width, as log readers expect them.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    // critical shares the ERROR name with err, and any other level prints as OFF.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = "TRACE";
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = " INFO"; break;
            case spdlog::level::warn: name = " WARN"; break;
            case spdlog::level::err:
            case spdlog::level::critical: name = "ERROR"; break;
            default: name = "  OFF"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Process-wide logging state: the first settings and the sink every logger shares, guarded by
// mutex in both init_logging and logger.
struct Installed {
    std::mutex mutex;
    std::optional<LogSettings> settings;
    std::shared_ptr<spdlog::sinks::sink> sink;
};

Installed& installed() {
    // A function-local static, so it is built on first use regardless of static initialisation
    // order.
    static Installed state;
    return state;
}

}  // namespace

// Example: with directives info, net=warn and net::http=debug, net::http::tls gets debug, net::dns
// gets warn and ui gets info.
LogLevel LogFilter::threshold(std::string_view target) const {
    const LogDirective* best = nullptr;
    for (const auto& directive : directives) {
        if (!target_matches(directive.target, target)) continue;
        // The longest target wins; among equals the later directive does.
        if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
    }
    // With no matching directive the target is off, so a filter of only net=debug silences every
    // other target.
    return best == nullptr ? LogLevel::off : best->level;
}

std::optional<LogFilter> parse_log_filter(std::string_view value) {
    LogFilter filter;
    while (true) {
        const auto comma = value.find(',');
        // Empty items are skipped, so "info,," and a trailing comma still parse; one bad item
        // rejects the whole string.
        const auto item = trim_ascii(value.substr(0, comma));
        if (!item.empty()) {
            auto directive = parse_directive(item);
            if (!directive) return std::nullopt;
            filter.directives.push_back(std::move(*directive));
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return filter;
}

LogFilter log_filter_from(const StartupEnvironment& env) {
    // An unset, non-UTF-8 or unparseable filter falls back to info for every target.
    const LogFilter fallback{{LogDirective{.target = {}, .level = LogLevel::info}}};
    const auto value = env.variable(k_log_filter_variable);
    if (!value || !core::is_valid_utf8(*value)) return fallback;
    auto parsed = parse_log_filter(*value);
    return parsed ? std::move(*parsed) : fallback;
}

bool log_colours_from(const StartupEnvironment& env) {
    const auto value = env.variable("NO_COLOR");
    // Colours are off only when NO_COLOR is set, non-empty and valid UTF-8.
    return !(value && !value->empty() && core::is_valid_utf8(*value));
}

LogSettings log_settings_from(const StartupEnvironment& env) {
    // NO_COLOR is read before the filter, as start-up always has.
    const bool colours = log_colours_from(env);
    return LogSettings{.filter = log_filter_from(env), .colours = colours};
}

std::string directive_text(const LogDirective& directive) {
    // Mirrors parse_directive: a directive for net at warn prints as net=warn, and one without a
    // target as its bare level.
    if (directive.target.empty()) return std::string{level_name(directive.level)};
    return directive.target + "=" + std::string{level_name(directive.level)};
}

std::shared_ptr<spdlog::sinks::sink> make_log_sink(bool colours, std::FILE* out) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
        out, colours ? spdlog::color_mode::always : spdlog::color_mode::never);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The '*' flag is LevelFlag, coloured between %^ and %$; %f gives microseconds, and the
    // trailing Z matches the UTC clock set above.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink->set_formatter(std::move(formatter));
    return sink;
}

std::shared_ptr<spdlog::logger> make_logger(std::string_view target, const LogFilter& filter,
                                            std::shared_ptr<spdlog::sinks::sink> sink) {
    auto made = std::make_shared<spdlog::logger>(std::string{target}, std::move(sink));
    // The threshold is computed once, when the logger is made.
    made->set_level(to_spdlog(filter.threshold(target)));
    made->flush_on(spdlog::level::trace);
    return made;
}

void init_logging(const StartupEnvironment& env) { init_logging(log_settings_from(env)); }

void init_logging(const LogSettings& settings) {
    auto& state = installed();
    std::lock_guard lock{state.mutex};
    if (state.settings) return;  // already installed: the first configuration stays
    state.settings = settings;
    state.sink = make_log_sink(settings.colours, stdout);
    // Records of libraries that log through spdlog's default logger carry no target of ours: only
    // the directives without a target reach them.
    spdlog::set_default_logger(make_logger("", settings.filter, state.sink));
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& state = installed();
    std::lock_guard lock{state.mutex};
    const std::string name{target};
    // An already registered logger is returned as is, including one made elsewhere under the same
    // name.
    if (auto existing = spdlog::get(name)) return existing;
    if (!state.settings) {
        // Before init_logging nothing is configured: such a logger writes nothing.
        auto silent = std::make_shared<spdlog::logger>(name);
        silent->set_level(spdlog::level::off);
        return silent;
    }
    // Made loggers are registered so the next call for the same target returns this one; silent
    // loggers from before init_logging are not, so later calls get a configured logger.
    auto made = make_logger(target, state.settings->filter, state.sink);
    try {
        spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex&) {
        // Someone registered the name behind our back: theirs stays, ours still writes.
    }
    return made;
}

}  // namespace korvelant::desktop
