// korvelant-panel-harness: the real window shell and the embedded panel, with scripted answers in
// place of the controller. Shows window `main`, answers the page's commands as told, emits events,
// runs scripts in the page, takes a screenshot, and prints what happened:
//   {"evals": [<JSON value of each script>], "commands": [{"name": …, "args": …}, …]}
// or {"error": …} with status 1 when the page does not load within 20 s or a script throws.
//
//   --snapshot F            answer of get_snapshot and of the commands that answer a snapshot;
//                           every other command answers null
//   --answer NAME=@F        that command answers the JSON in F
//   --answer NAME=!TEXT     that command fails with TEXT
//   --answer NAME=hold      that command never answers
//   --emit EVENT[=@F]       sent to the page once it has loaded (payload null, or the JSON in F)
//   --eval JS               a function body run in the page (may await; its value is kept as JSON);
//                           repeatable, run in order 1 s after the events
// Events and scripts wait until the page has loaded and asked for its snapshot, 1 s has passed since
// the last answer, and the page has taken in every answer.
//   --preview               the page without the script bridge, as a plain browser shows it
//   --dark, --reduced-motion  the desktop's preferences the page follows
//   --size WxH              the window's inner size (default 420x620)
//   --screenshot F.png      the window's page after the scripts, once its fonts have loaded

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "detail/gtk_shell_impl.hpp"
#include "korvelant/core/json.hpp"
#include "korvelant/desktop/shell/gtk_shell.hpp"

namespace korvelant::desktop {
namespace {

namespace json = core::json;

constexpr std::uintmax_t k_file_limit = 1024 * 1024;
constexpr guint k_load_limit_ms = 20'000;
constexpr guint k_render_pause_ms = 1'000;
constexpr guint k_listen_poll_ms = 100;

// The commands whose answer is a snapshot.
const std::set<std::string, std::less<>> k_snapshot_commands = {
    "get_snapshot",      "start_pairing",      "poll_pairing",   "cancel_pairing",
    "check_compatibility", "check_connection", "configure_discord", "set_start_at_login",
    "acknowledge_relaunch_notice", "sign_out",
};

struct Answer {
    enum class Kind { value, failure, hold } kind = Kind::value;
    std::string text;  // the JSON value, or the failure text
};

struct Options {
    std::optional<std::string> snapshot;
    std::map<std::string, Answer, std::less<>> answers;
    std::vector<std::pair<std::string, std::string>> emits;  // event, JSON payload
    std::vector<std::string> evals;
    bool preview = false;
    bool dark = false;
    bool reduced_motion = false;
    int width = 420;
    int height = 620;
    std::optional<std::string> screenshot;
};

[[noreturn]] void finish(const std::string& json_line, int status) {
    std::cout << json_line << '\n' << std::flush;
    std::fflush(nullptr);
    // The web process and GLib's threads are left to the system.
    ::_exit(status);
}

[[noreturn]] void fail(std::string_view message) {
    json::Writer w;
    w.begin_object().key("error").string(message).end_object();
    finish(w.take_string(), 1);
}

// A JSON file of ours: bounded, and checked to be one JSON value.
std::string read_json_file(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) fail("cannot read " + path + ": " + error.message());
    if (size > k_file_limit) fail(path + " is larger than 1 MiB");
    std::ifstream in{path, std::ios::binary};
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) fail("cannot read " + path);
    if (auto value = json::parse(text); !value) fail(path + ": " + json::describe(value.error(), text));
    return text;
}

std::string json_reference(std::string_view value) {
    if (!value.starts_with('@')) fail("expected @FILE, got " + std::string{value});
    return read_json_file(std::string{value.substr(1)});
}

Options parse_options(int argc, char** argv) {
    Options options;
    auto value_of = [&](int& i) -> std::string {
        if (i + 1 >= argc) fail(std::string{argv[i]} + " needs a value");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--snapshot") {
            options.snapshot = read_json_file(value_of(i));
        } else if (arg == "--answer") {
            const std::string given = value_of(i);
            const auto equals = given.find('=');
            if (equals == std::string::npos || equals == 0) fail("--answer NAME=@F|!TEXT|hold, got " + given);
            const std::string_view how = std::string_view{given}.substr(equals + 1);
            Answer answer;
            if (how == "hold") {
                answer.kind = Answer::Kind::hold;
            } else if (how.starts_with('!')) {
                answer = {Answer::Kind::failure, std::string{how.substr(1)}};
            } else {
                answer.text = json_reference(how);
            }
            options.answers.insert_or_assign(given.substr(0, equals), std::move(answer));
        } else if (arg == "--emit") {
            const std::string given = value_of(i);
            const auto equals = given.find('=');
            if (equals == std::string::npos) {
                options.emits.emplace_back(given, "null");
            } else {
                options.emits.emplace_back(given.substr(0, equals), json_reference(given.substr(equals + 1)));
            }
        } else if (arg == "--eval") {
            options.evals.push_back(value_of(i));
        } else if (arg == "--preview") {
            options.preview = true;
        } else if (arg == "--dark") {
            options.dark = true;
        } else if (arg == "--reduced-motion") {
            options.reduced_motion = true;
        } else if (arg == "--size") {
            const std::string size = value_of(i);
            const auto x = size.find('x');
            const char* end = size.data() + size.size();
            auto [mid, e1] = std::from_chars(size.data(), size.data() + (x == std::string::npos ? 0 : x), options.width);
            auto [last, e2] = std::from_chars(size.data() + x + 1, end, options.height);
            if (x == std::string::npos || e1 != std::errc{} || e2 != std::errc{} || last != end ||
                mid != size.data() + x || options.width < 1 || options.height < 1 || options.width > 4096 ||
                options.height > 4096) {
                fail("--size WxH, got " + size);
            }
        } else if (arg == "--screenshot") {
            options.screenshot = value_of(i);
        } else {
            fail("unknown option " + std::string{arg});
        }
    }
    return options;
}

class Harness {
public:
    Harness(Options options, GtkShell& shell) : options_(std::move(options)), shell_(shell) {}

    bool invoke(CommandMessage& message) {
        // The page is busy again: a question about whether it caught up, still out, no longer counts.
        ++settles_;
        if (message.name == "get_snapshot") snapshot_asked_ = true;
        auto args = json::write_sorted(message.args.type == json::Type::null ? json::object_value({}) : message.args);
        commands_.emplace_back(message.name, args ? std::string{args->view()} : std::string{"{}"});
        CommandAnswer answer{"null"};
        if (auto told = options_.answers.find(message.name); told != options_.answers.end()) {
            if (told->second.kind == Answer::Kind::hold) {
                held_.push_back(std::move(message.respond));
                settle();
                return true;
            }
            answer = told->second.kind == Answer::Kind::failure ? CommandAnswer{std::unexpect, told->second.text}
                                                                : CommandAnswer{told->second.text};
        } else if (options_.snapshot && k_snapshot_commands.contains(message.name)) {
            answer = *options_.snapshot;
        }
        shell_.queue().post([this, respond = std::move(message.respond), answer = std::move(answer)]() mutable {
            respond(std::move(answer));
            settle();
        });
        return true;
    }

    void page_loaded() {
        if (std::exchange(loaded_, true)) return;
        (void)shell_.window_request(k_main_window_label, WindowRequest::show);
        (void)shell_.window_request(k_main_window_label, WindowRequest::focus);
        settle();
    }

    static gboolean on_load_limit(gpointer data) {
        if (!static_cast<Harness*>(data)->loaded_) fail("the page did not load within 20 s");
        return G_SOURCE_REMOVE;
    }

private:
    WebKitWebView* view() { return shell_.impl().find(k_main_window_label)->view; }

    // The scripted part starts once the page has loaded, no answer came for a full pause, and the page
    // has taken in every answer: a script sent after the pause comes back with no command or answer
    // newer than it. The page gets answers and scripts in the order they were sent, and runs what an
    // answer starts before the next of them, so a command it sends on an answer reaches us before that
    // script's result. The pause alone is a guess that a busy machine outlasts.
    void settle() {
        if (!loaded_ || started_) return;
        ++settles_;
        if (settle_source_ != 0) g_source_remove(settle_source_);
        settle_source_ = g_timeout_add(k_render_pause_ms, &Harness::on_paused, this);
    }

    struct CaughtUpQuestion {
        Harness* harness;
        unsigned settles;
    };

    static gboolean on_paused(gpointer data) {
        auto* self = static_cast<Harness*>(data);
        self->settle_source_ = 0;
        webkit_web_view_evaluate_javascript(self->view(), "true", -1, nullptr, nullptr, nullptr, &Harness::on_caught_up,
                                            new CaughtUpQuestion{self, self->settles_});
        return G_SOURCE_REMOVE;
    }

    static void on_caught_up(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<CaughtUpQuestion> question{static_cast<CaughtUpQuestion*>(data)};
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (value == nullptr) {
            const std::string message = error != nullptr ? error->message : "unknown error";
            if (error != nullptr) g_error_free(error);
            fail("the page did not run a script: " + message);
        }
        // Something newer came meanwhile, and settles anew.
        if (question->settles != question->harness->settles_) return;
        (void)on_rendered(question->harness);
    }

    static gboolean on_rendered(gpointer data) {
        auto* self = static_cast<Harness*>(data);
        self->settle_source_ = 0;
        // The page asks for its snapshot once it listens for what it needs, at the end of its start:
        // an event sent before that lands in its start-up, and one sent before the page listens for it
        // is lost. A slow page gets there late.
        const bool asked = self->options_.preview || self->snapshot_asked_;
        if (!asked || !self->page_listens_to_every_emit()) {
            if (++self->listen_polls_ * k_listen_poll_ms > k_load_limit_ms) {
                fail(asked ? "the page never listened for its events" : "the page never asked for its snapshot");
            }
            self->settle_source_ = g_timeout_add(k_listen_poll_ms, &Harness::on_rendered, self);
            return G_SOURCE_REMOVE;
        }
        self->started_ = true;
        for (const auto& [event, payload] : self->options_.emits) self->shell_.deliver_event(event, payload);
        g_timeout_add(self->options_.emits.empty() ? 0 : k_render_pause_ms, &Harness::on_emitted, self);
        return G_SOURCE_REMOVE;
    }

    bool page_listens_to_every_emit() {
        const auto& listeners = shell_.impl().find(k_main_window_label)->listeners;
        return std::ranges::all_of(options_.emits, [&](const auto& emit) { return listeners.listens(emit.first); });
    }

    static gboolean on_emitted(gpointer data) {
        static_cast<Harness*>(data)->next_eval();
        return G_SOURCE_REMOVE;
    }

    void next_eval() {
        if (evals_.size() == options_.evals.size()) {
            take_screenshot();
            return;
        }
        // The script's value, as JSON text; undefined counts as null.
        const std::string body = "return JSON.stringify((await (async () => {\n" + options_.evals[evals_.size()] +
                                 "\n})()) ?? null);";
        webkit_web_view_call_async_javascript_function(view(), body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                       nullptr, nullptr, nullptr, &Harness::on_eval_done, this);
    }

    static void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Harness*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        const std::string index = std::to_string(self->evals_.size() + 1);
        if (value == nullptr) {
            const std::string message = error != nullptr ? error->message : "unknown error";
            if (error != nullptr) g_error_free(error);
            fail("eval " + index + " threw: " + message);
        }
        std::string text = "null";
        if (jsc_value_is_string(value)) {
            char* raw = jsc_value_to_string(value);
            text = raw != nullptr ? raw : "null";
            g_free(raw);
        }
        g_object_unref(value);
        if (!json::parse(text)) fail("eval " + index + " gave no JSON value");
        self->evals_.push_back(std::move(text));
        self->next_eval();
    }

    // The picture is taken once every face the page asked for has loaded, so that it shows the
    // panel's own typeface and not the fallback drawn while a face is still on its way.
    void take_screenshot() {
        if (!options_.screenshot) {
            report();
            return;
        }
        constexpr std::string_view fonts_ready = "await document.fonts.ready; return null;";
        webkit_web_view_call_async_javascript_function(view(), fonts_ready.data(), static_cast<gssize>(fonts_ready.size()),
                                                       nullptr, nullptr, nullptr, nullptr, &Harness::on_fonts_ready, this);
    }

    static void on_fonts_ready(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
            const std::string message = error != nullptr ? error->message : "unknown error";
            if (error != nullptr) g_error_free(error);
            fail("waiting for the page's fonts failed: " + message);
        }
        g_object_unref(value);
        webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(source), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     nullptr, &Harness::on_snapshot, data);
    }

    static void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Harness*>(data);
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
            const std::string message = error != nullptr ? error->message : "unknown error";
            if (error != nullptr) g_error_free(error);
            fail("the screenshot failed: " + message);
        }
        const auto written = cairo_surface_write_to_png(surface, self->options_.screenshot->c_str());
        cairo_surface_destroy(surface);
        if (written != CAIRO_STATUS_SUCCESS) fail("cannot write " + *self->options_.screenshot);
        self->report();
    }

    void report() {
        json::Writer w;
        w.begin_object().key("evals").begin_array();
        for (const auto& value : evals_) w.raw(value);
        w.end_array().key("commands").begin_array();
        for (const auto& [name, args] : commands_) w.begin_object().key("name").string(name).key("args").raw(args).end_object();
        w.end_array().end_object();
        finish(w.take_string(), 0);
    }

    Options options_;
    GtkShell& shell_;
    bool loaded_ = false;
    bool started_ = false;
    guint settle_source_ = 0;
    unsigned settles_ = 0;
    bool snapshot_asked_ = false;
    guint listen_polls_ = 0;
    std::vector<std::pair<std::string, std::string>> commands_;
    std::vector<std::string> evals_;
    std::vector<Respond> held_;  // never answered, kept so their pages' promises stay pending
};

int run(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    if (gtk_init_check(nullptr, nullptr) == FALSE) fail("cannot open the display");
    GtkSettings* settings = gtk_settings_get_default();
    g_object_set(settings, "gtk-application-prefer-dark-theme", options.dark ? TRUE : FALSE, "gtk-enable-animations",
                 options.reduced_motion ? FALSE : TRUE, nullptr);

    ShellConfig config = generated_context(panel_asset_table());
    for (WindowConfig& window : config.windows) {
        window.inner_size = {static_cast<double>(options.width), static_cast<double>(options.height)};
        window.min_inner_size = {std::min(window.min_inner_size.width, static_cast<double>(options.width)),
                                 std::min(window.min_inner_size.height, static_cast<double>(options.height))};
    }
    GtkShellOptions shell_options;
    shell_options.single_instance = false;
    shell_options.page_bridge = !options.preview;
    shell_options.config_home = std::filesystem::temp_directory_path();
    GtkShell shell{std::move(config), std::move(shell_options)};
    Harness harness{std::move(options), shell};
    shell.set_hooks(ShellHooks{
        .setup = [&harness] { g_timeout_add(k_load_limit_ms, &Harness::on_load_limit, &harness); },
        .page_load =
            [&harness](std::string_view label, PageLoadEvent event) {
                if (label == k_main_window_label && event == PageLoadEvent::finished) harness.page_loaded();
            },
        .close_requested = {},
        .second_instance = {},
        .tray_menu = {},
        .tray_icon = {},
        .invoke = [&harness](CommandMessage& message) { return harness.invoke(message); },
    });
    char name[] = "korvelant-panel-harness";
    char* shell_argv[] = {name, nullptr};
    shell.run(1, shell_argv);
    fail("the window shell ended early");
}

}  // namespace
}  // namespace korvelant::desktop

int main(int argc, char** argv) { return korvelant::desktop::run(argc, argv); }
