/*
 * Routes GLib's log records into spdlog. install_library_log_bridge replaces GLib's writer with
 * write_record. write_record pulls the domain and message fields out of each record and logs them
 * through the logger named by the domain, at a level chosen by level_of. For fatal or error
 * records it then ends the process with status 101.
 */
#include <glib.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "korvelant/desktop/shell/run.hpp"
#include "korvelant/desktop/startup/logging.hpp"

namespace korvelant::desktop {

namespace {

spdlog::level::level_enum level_of(GLogLevelFlags flags) {
    // Error and critical both map to err. A critical record ends the process only when GLib also
    // marks it with G_LOG_FLAG_FATAL.
    if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return spdlog::level::err;
    if ((flags & G_LOG_LEVEL_WARNING) != 0) return spdlog::level::warn;
    if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return spdlog::level::info;
    return spdlog::level::debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key = fields[i].key;
        // Fields without a value are skipped. A negative length means the value is a
        // NUL-terminated string.
        if (fields[i].value == nullptr) continue;
        const auto* value = static_cast<const char*>(fields[i].value);
        const std::string_view text = fields[i].length < 0
                                          ? std::string_view{value}
                                          : std::string_view{value, static_cast<std::size_t>(fields[i].length)};
        if (key == "GLIB_DOMAIN") domain = text;
        if (key == "MESSAGE") message = text;
    }
    logger(domain)->log(level_of(flags), "{}", message);
    if ((flags & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0) {
        // GLib would raise SIGABRT next; the program ends as every other broken invariant does.
        std::fflush(nullptr);
        ::_exit(101);
    }
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_library_log_bridge() { g_log_set_writer_func(write_record, nullptr, nullptr); }

}  // namespace korvelant::desktop
