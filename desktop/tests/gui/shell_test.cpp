// The window shell in real web views: the bridge a page gets, the checks in front of the
// dispatcher, events as the page receives them, and the URL opener's child.

#include <brotli/encode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <dirent.h>

#include <array>
#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

#include "controller/controller_harness.hpp"
#include "detail/gtk_shell_impl.hpp"
#include "fake_watcher.hpp"
#include "korvelant/desktop/app/async_runtime.hpp"
#include "korvelant/desktop/app/dispatcher.hpp"
#include "korvelant/desktop/app/setup.hpp"
#include "korvelant/desktop/app/window_lifecycle.hpp"
#include "korvelant/testing/fixtures.hpp"

// Last: Xlib's macros (None, Status, True, …) would reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace korvelant::desktop::testing {
namespace {

using namespace std::chrono_literals;
using runtime::controller_test::ControllerHarness;

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

// The shipped configuration with a page of the test's own: it only loads a script of its origin.
ShellConfig test_config() {
    static const auto page = compress(R"(<!doctype html><html><head><meta charset="UTF-8">)"
                                      R"(<script type="module" src="/page.js"></script></head>)"
                                      R"(<body><p>korvelant</p></body></html>)");
    static const auto script = compress("window.pageRan = true;\n");
    static const std::array<PanelAsset, 2> entries{{{"/index.html", page}, {"/page.js", script}}};
    ShellConfig config = generated_context(panel_asset_table());
    config.assets.entries = entries;
    return config;
}

// Runs a script body in the view (an async function: it may await) and gives its value as text, or
// "error: …" when it threw. The GUI thread's loop runs meanwhile.
std::string run_js(WebKitWebView* view, const std::string& body) {
    struct Outcome {
        bool done = false;
        std::string text;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                out->text = std::string{"error: "} + (error != nullptr ? error->message : "?");
                if (error != nullptr) g_error_free(error);
            } else {
                char* text = jsc_value_to_string(value);
                out->text = text != nullptr ? text : "";
                g_free(text);
                g_object_unref(value);
            }
            out->done = true;
        },
        &outcome);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!outcome.done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    return outcome.done ? outcome.text : "error: the script never finished";
}

// Runs the loop until `done` holds.
bool iterate_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // A wake-up now and then, so that a deadline is seen without any event.
    const guint tick = g_timeout_add(
        100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

// The shell with the real dispatcher over the real controller, run inside GtkApplication; the
// scenario runs from the setup hook and the loop ends after it.
class ShellRun {
public:
    explicit ShellRun(ShellConfig config = test_config())
        : shell(std::move(config), GtkShellOptions{.config_home = harness.dir / "config",
                                               .executable = {},
                                               .single_instance = false}) {
        app = std::make_shared<ShellApp>(shell, shell.queue(), async.executor(),
                                         ShellApp::Managed{.startup_reveal = true, .runtime = harness.runtime});
        async.start();
    }
    ShellRun(const ShellRun&) = delete;
    ShellRun& operator=(const ShellRun&) = delete;
    // The controller's blocking work runs on the harness's pool and answers on this runtime's loop:
    // stop the loop, then let the pool finish, so that nothing touches the loop once it is freed.
    ~ShellRun() {
        async.stop();
        harness.join_blocking();
    }

    void run(std::function<void()> scenario) {
        shell.set_hooks(ShellHooks{
            .setup =
                [&, scenario = std::move(scenario)] {
                    scenario();
                    shell.quit(0);
                },
            .page_load =
                [this](std::string_view label, PageLoadEvent event) {
                    if (event == PageLoadEvent::finished) loaded.emplace_back(label);
                },
            .close_requested = [this](std::string_view label) { return handle_close_request(*app, label); },
            .second_instance = {},
            .tray_menu = [this](std::string_view item) { handle_tray_menu_event(app, item); },
            .tray_icon = [this](const TrayIconEvent& event) { handle_tray_icon_event(app, event); },
            .invoke = [this](CommandMessage& message) { return invoke_handler(app, message); },
        });
        char name[] = "korvelant-shell-test";
        char* argv[] = {name, nullptr};
        EXPECT_EQ(shell.run(1, argv), 0);
    }

    WebKitWebView* view(std::string_view label) { return shell.impl().find(label)->view; }
    // Asks the page until the script answers "true".
    bool wait_script(WebKitWebView* page, const std::string& body) {
        return iterate_until([&] { return run_js(page, body) == "true"; });
    }
    GtkWidget* window(std::string_view label) { return shell.impl().find(label)->window; }
    bool wait_loaded(std::string_view label) {
        return iterate_until([&] { return std::find(loaded.begin(), loaded.end(), label) != loaded.end(); });
    }

    ControllerHarness harness;
    GtkShell shell;
    AsyncRuntime async{2, 1};
    std::shared_ptr<ShellApp> app;
    std::vector<std::string> loaded;
};

constexpr std::string_view k_try_invoke = R"js(
  try { return "resolved:" + JSON.stringify(await window.korvelant.invoke(name, args)); }
  catch (e) { return "rejected:" + (typeof e) + ":" + e; })js";

std::string invoke_from(WebKitWebView* view, std::string_view name, std::string_view args = "{}") {
    return run_js(view, "const name = '" + std::string{name} + "'; const args = " + std::string{args} + ";" +
                            std::string{k_try_invoke});
}

TEST(ShellBridge, GivesTheAppPageItsBridgeAndChecksEveryCallBeforeTheDispatcher) {
    ShellRun s;
    s.run([&] {
        ASSERT_TRUE(s.wait_loaded("main"));
        WebKitWebView* main = s.view("main");
        // A loaded machine may report the load before the module has run: wait for it, within a bound.
        EXPECT_TRUE(s.wait_script(main, "return window.pageRan === true")) << "the module loads from our origin";
        GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(s.window("main")));
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(std::pair(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon)), std::pair(32, 32));
        EXPECT_EQ(run_js(main, "return typeof window.korvelant"), "object");
        EXPECT_EQ(run_js(main, "return Object.isFrozen(window.korvelant) && Object.keys(window.korvelant).join()"),
                  "invoke,listen");

        // Commands reach the dispatcher and come back as parsed JSON, failures as their text.
        EXPECT_EQ(invoke_from(main, "status"), R"(resolved:"not_activated")");
        EXPECT_EQ(run_js(main, "return (await window.korvelant.invoke('get_snapshot')).status_label"), "Não ativado");
        EXPECT_EQ(invoke_from(main, "set_start_at_login", "{enabled: 'true'}"),
                  "rejected:string:invalid argument `enabled` of command `set_start_at_login`: expected a boolean, "
                  "found string \"true\"");
        EXPECT_EQ(invoke_from(main, "set_automatic"), "rejected:string:command set_automatic not found");
        // Refused before the dispatcher: a name outside the table, and the shell's emit call.
        EXPECT_EQ(invoke_from(main, "no_such_command"),
                  "rejected:string:the call no_such_command is not allowed for this window and page");
        EXPECT_EQ(run_js(main,
                         "return await window.webkit.messageHandlers.korvelant.postMessage("
                         "JSON.stringify({call: 'event.emit', args: {event: 'korvelant://snapshot'}}))"),
                  "0the call event.emit is not allowed for this window and page");
        EXPECT_EQ(
            run_js(main, "return await window.webkit.messageHandlers.korvelant.postMessage('not json')").substr(0, 14),
            "0invalid call:");

        // Another window on the same page can call nothing.
        WindowConfig other = s.shell.config().windows.front();
        other.label = "other";
        s.shell.create_window(other);
        ASSERT_TRUE(s.wait_loaded("other"));
        EXPECT_EQ(invoke_from(s.view("other"), "status"),
                  "rejected:string:the call status is not allowed for this window and page");
        EXPECT_EQ(run_js(s.view("other"),
                         "try { await window.korvelant.listen('korvelant://snapshot', () => {}); "
                         "return 'listening'; } catch (e) { return e; }"),
                  "the call event.listen is not allowed for this window and page");
    });
}

TEST(ShellBridge, GivesAPageOfAnotherOriginNoBridgeAndRefusesWhatItPosts) {
    ShellRun s;
    s.run([&] {
        ASSERT_TRUE(s.wait_loaded("main"));
        WebKitWebView* main = s.view("main");
        // A page of another origin in window `main` gets no bridge, and what it posts is refused.
        // The shell never navigates there itself: the test sets its own navigation guard aside.
        ASSERT_EQ(g_signal_handlers_block_matched(
                      main, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                      g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr, nullptr, nullptr),
                  1U);
        s.loaded.clear();
        webkit_web_view_load_html(main, "<!doctype html><p>remote</p>", "http://remote.test/");
        ASSERT_TRUE(s.wait_loaded("main"));
        EXPECT_EQ(run_js(main, "return location.href + ' ' + typeof window.korvelant"),
                  "http://remote.test/ undefined");
        EXPECT_EQ(run_js(main,
                         "return await window.webkit.messageHandlers.korvelant.postMessage("
                         "JSON.stringify({call: 'status', args: {}}))"),
                  "0the call status is not allowed for this window and page");
    });
}

TEST(ShellBridge, RefusesNavigationOffTheAppOrigin) {
    ShellRun s;
    s.run([&] {
        ASSERT_TRUE(s.wait_loaded("main"));
        WebKitWebView* main = s.view("main");
        // Connected after the shell's guard: it sees only what the guard let through.
        std::vector<std::string> let_through;
        g_signal_connect(main, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) {
                             if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                                 WebKitNavigationAction* action =
                                     webkit_navigation_policy_decision_get_navigation_action(
                                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                                 static_cast<std::vector<std::string>*>(data)->emplace_back(
                                     webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
                             }
                             return FALSE;
                         }),
                         &let_through);
        for (const std::string target :
             {"korvelant-app://other/index.html", "korvelant-app://localhost.evil/index.html",
              "korvelant-app://user@localhost/index.html", "http://127.0.0.1:9/"}) {
            SCOPED_TRACE(target);
            (void)run_js(main, "location.href = '" + target + "'; return 1");
            EXPECT_EQ(run_js(main, "return location.href"), "korvelant-app://localhost/index.html");
        }
        // The view asks about each navigation while the script that starts it runs, so every refusal
        // above came before this allowed one, which is the only one let through.
        s.loaded.clear();
        (void)run_js(main, "location.href = 'korvelant-app://localhost/index.html?again'; return 1");
        ASSERT_TRUE(s.wait_loaded("main"));
        EXPECT_EQ(let_through, std::vector<std::string>{"korvelant-app://localhost/index.html?again"});
    });
}

TEST(ShellEvents, ReachListeningPagesIntactAndStopWhenTheListenerStops) {
    ShellRun s;
    s.run([&] {
        ASSERT_TRUE(s.wait_loaded("main"));
        WebKitWebView* main = s.view("main");
        ASSERT_EQ(run_js(main, R"js(
            window.got = [];
            const keep = (prefix) => (payload) => window.got.push(prefix + JSON.stringify(payload));
            window.stopSnapshots = await window.korvelant.listen('korvelant://snapshot', keep(''));
            await window.korvelant.listen('korvelant://open-quit', keep('open-quit:'));
            return typeof window.stopSnapshots;)js"),
                  "function");

        auto snapshot = s.harness.controller->current_snapshot();
        snapshot.status_label = "Aspas \" e </script> e \u2028 linha";
        snapshot.status_detail = "barra \\ e 'apóstrofo' e emoji 😀";
        runtime::publish_snapshot(*s.harness.runtime, *s.app, snapshot);
        handle_tray_menu_event(s.app, k_tray_quit_item);
        s.shell.queue().drain();
        EXPECT_EQ(run_js(main, "return window.got.join('\\n')"), runtime::to_json(snapshot) + "\nopen-quit:null");
        EXPECT_TRUE(gtk_widget_get_visible(s.window("main"))) << "\"Sair…\" shows the window";

        EXPECT_EQ(run_js(main, "return [window.stopSnapshots(), window.stopSnapshots()].map(String).join()"),
                  "undefined,undefined");
        snapshot.status_label = "Depois";
        runtime::publish_snapshot(*s.harness.runtime, *s.app, snapshot);
        handle_tray_menu_event(s.app, k_tray_quit_item);
        s.shell.queue().drain();
        EXPECT_EQ(run_js(main, "return window.got.slice(2).join('\\n')"), "open-quit:null")
            << "no snapshot after the stop; the other listener still hears";
    });
}

// The pointer as the X server moves it, through XTest: the events reach the window as a user's do.
class Pointer {
public:
    Pointer() : display_(XOpenDisplay(nullptr)) {}
    // A test that stopped halfway leaves no button held for the tests after it.
    ~Pointer() {
        if (display_ == nullptr) return;
        if (held_) button(false);
        XCloseDisplay(display_);
    }
    Pointer(const Pointer&) = delete;
    Pointer& operator=(const Pointer&) = delete;

    bool usable() const {
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        return display_ != nullptr && XTestQueryExtension(display_, &event_base, &error_base, &major, &minor);
    }
    void move_to(int x, int y) { send([&] { XTestFakeMotionEvent(display_, -1, x, y, CurrentTime); }); }
    void button(bool down) {
        held_ = down;
        send([&] { XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime); });
    }

private:
    void send(const std::function<void()>& event) {
        event();
        XSync(display_, False);
    }
    ::Display* display_;
    bool held_ = false;
};

// The centre of the page element `selector` on the screen, for a view at scale 1.
std::optional<std::pair<int, int>> screen_point(WebKitWebView* view, const std::string& selector) {
    const std::string point = run_js(view, "const r = document.querySelector('" + selector +
                                               "')?.getBoundingClientRect(); "
                                               "return r ? Math.round(r.x + r.width / 2) + ',' + "
                                               "Math.round(r.y + r.height / 2) : ''");
    int x = 0, y = 0;
    if (std::sscanf(point.c_str(), "%d,%d", &x, &y) != 2) return std::nullopt;
    GtkWidget* widget = GTK_WIDGET(view);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int in_top_x = 0, in_top_y = 0, origin_x = 0, origin_y = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &in_top_x, &in_top_y);
    gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
    return std::pair{origin_x + in_top_x + x, origin_y + in_top_y + y};
}

// The program publishes a snapshot on every tick while the service's time is known, each with a
// later server time and nothing else new. A user's click and text selection must outlast one.
TEST(PanelInput, AClickAndASelectionOutlastASnapshotThatDrawsNothingNew) {
    ShellRun s{generated_context(panel_asset_table())};
    s.run([&] {
        Pointer pointer;
        ASSERT_TRUE(pointer.usable()) << "the display offers XTest";
        ASSERT_TRUE(s.wait_loaded("main"));
        gtk_widget_show(s.window("main"));
        WebKitWebView* main = s.view("main");
        ASSERT_TRUE(s.wait_script(main, "return document.querySelector('.status-hero__title')?.textContent === "
                                        "'" + s.harness.controller->current_snapshot().status_label + "'"));
        // Heard after the panel's own listener, so the panel has taken in each snapshot listed.
        ASSERT_EQ(run_js(main, R"js(
            window.seen = [];
            document.addEventListener('mousedown', (e) => window.seen.push(
                'press:' + (e.target.closest('[data-focus-key]')?.getAttribute('data-focus-key') ?? '')), true);
            await window.korvelant.listen('korvelant://snapshot', (s) => window.seen.push(s.server_time));
            return 'listening';)js"),
                  "listening");
        auto snapshot = s.harness.controller->current_snapshot();
        const auto tick = [&](std::int64_t unix_seconds) {
            snapshot.server_time = core::UtcTime::from_parts(unix_seconds, 0);
            runtime::publish_snapshot(*s.harness.runtime, *s.app, snapshot);
            s.shell.queue().drain();
            const std::string time = "'" + core::format_rfc3339(*snapshot.server_time) + "'";
            return s.wait_script(main, "return window.seen.includes(" + time + ")");
        };

        const auto title = screen_point(main, ".status-hero__title");
        ASSERT_TRUE(title);
        pointer.move_to(title->first, title->second);
        for (bool down : {true, false, true, false}) pointer.button(down);
        ASSERT_TRUE(s.wait_script(main, "return getSelection().toString().trim() !== ''")) << "a double click selects";
        const std::string selected = run_js(main, "return getSelection().toString()");
        ASSERT_TRUE(tick(1'800'000'000));
        EXPECT_EQ(run_js(main, "return getSelection().toString()"), selected) << "the selection survives the tick";

        const auto exit = screen_point(main, "[data-focus-key=\"header-exit\"]");
        ASSERT_TRUE(exit);
        pointer.move_to(exit->first, exit->second);
        pointer.button(true);
        ASSERT_TRUE(s.wait_script(main, "return window.seen.includes('press:header-exit')"));
        ASSERT_TRUE(tick(1'800'000'004));
        pointer.button(false);
        EXPECT_TRUE(s.wait_script(main, "return document.querySelector('[data-section=\"safe-exit\"]') !== null"))
            << "the press and the release on either side of the tick make a click on \"Sair\"";
    });
}

// Runs `step` on a thread of its own while the GUI thread's loop runs: the watcher's calls wait for
// answers that the tray gives on the GUI thread.
template <class F>
auto off_gui(F step) -> decltype(step()) {
    std::optional<decltype(step())> result;
    std::atomic<bool> done{false};
    std::thread worker{[&] {
        result.emplace(step());
        done = true;
    }};
    iterate_until([&] { return done.load(); });
    worker.join();
    return std::move(*result);
}

// Starts a watcher and waits until the tray has registered with it.
std::unique_ptr<tools::FakeStatusNotifierWatcher> watcher_with_item() {
    auto watcher = tools::FakeStatusNotifierWatcher::start();
    EXPECT_TRUE(watcher) << watcher.error();
    if (!watcher) return nullptr;
    EXPECT_TRUE(iterate_until([&] { return (*watcher)->items().size() == 1; })) << "the tray registers";
    return std::move(*watcher);
}

TEST(ShellTray, ServesItsItemToEachWatcherThatAppearsAndALeftClickShowsTheWindow) {
    ShellRun s;
    s.run([&] {
        // The tray is there before any watcher, as at login, where the desktop's comes later.
        const std::string text = runtime::tray_text(s.harness.controller->current_snapshot().status_label);
        ASSERT_TRUE(s.shell.build_tray(text));
        s.app->register_tray_status(text);
        auto watcher = watcher_with_item();
        ASSERT_TRUE(watcher);
        const tools::TrayItemRef item = watcher->items().front();

        auto props = off_gui([&] { return watcher->properties(item); });
        ASSERT_TRUE(props) << props.error();
        EXPECT_FALSE(props->item_is_menu) << "hosts then send a left click to the item, not to the menu";
        EXPECT_EQ(props->status, "Active");
        EXPECT_EQ(props->id, "korvelant-tray");
        EXPECT_EQ(props->title, "korvelant");
        EXPECT_EQ(props->pixmap_sizes, (std::vector<std::pair<int, int>>{{64, 64}}));

        GtkWidget* main = s.window("main");
        StartupReveal* reveal = s.app->startup_reveal();
        ASSERT_FALSE(gtk_widget_get_visible(main));
        ASSERT_EQ(reveal->load(), k_not_revealed);
        // Each call is answered once the item has handled it, and the window requests of a left click
        // run on the GUI thread right there: what follows sees their effect.
        ASSERT_TRUE(off_gui([&] { return watcher->secondary_activate(item); }));
        s.shell.queue().drain();
        EXPECT_FALSE(gtk_widget_get_visible(main)) << "a middle click does nothing";
        EXPECT_EQ(reveal->load(), k_not_revealed);
        for (const char* round : {"first", "second"}) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(off_gui([&] { return watcher->activate(item); }));
            s.shell.queue().drain();
            EXPECT_TRUE(gtk_widget_get_visible(main));
            EXPECT_EQ(reveal->load(), k_revealed);
        }

        // The status row follows a new label while the window is hidden.
        gtk_widget_hide(main);
        auto snapshot = s.harness.controller->current_snapshot();
        snapshot.status_label = "Conectando";
        runtime::publish_snapshot(*s.harness.runtime, *s.app, snapshot);
        s.shell.queue().drain();
        auto rows = off_gui([&] { return watcher->menu(item); });
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_EQ(rows->size(), 6U);
        EXPECT_EQ(rows->front().label, "korvelant — Conectando");
        EXPECT_FALSE(rows->front().enabled);
        EXPECT_FALSE(gtk_widget_get_visible(main));

        // A watcher that goes away and comes back (the desktop's panel restarted) gets the item again,
        // with its menu as it stands; its rows still reach the program.
        watcher.reset();
        watcher = watcher_with_item();
        ASSERT_TRUE(watcher);
        const tools::TrayItemRef again = watcher->items().front();
        rows = off_gui([&] { return watcher->menu(again); });
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_EQ(rows->size(), 6U);
        EXPECT_EQ(rows->front().label, "korvelant — Conectando");
        EXPECT_EQ((*rows)[2].label, "Abrir painel");
        ASSERT_TRUE(off_gui([&] { return watcher->click(again, (*rows)[2].id); }));
        s.shell.queue().drain();
        EXPECT_TRUE(iterate_until([&] { return gtk_widget_get_visible(main) == TRUE; })) << "\"Abrir painel\"";
    });
}

// A tray manager as cheap as one gets: a client of the display that owns its system tray selection
// and embeds nothing. Enough for the program to see an X11 system tray.
class SelectionOwner {
public:
    SelectionOwner() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
        XSetSelectionOwner(display_, XInternAtom(display_, name.c_str(), False), window_, CurrentTime);
        XSync(display_, False);
    }
    ~SelectionOwner() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    bool owns() const { return display_ != nullptr; }

private:
    ::Display* display_;
    ::Window window_ = 0;
};

TEST(ShellTray, StandsInOnAnX11SystemTrayOnlyWhileNoWatcherIsPresent) {
    ShellRun s;
    s.run([&] {
        SelectionOwner tray_manager;
        ASSERT_TRUE(tray_manager.owns());
        const std::string text = runtime::tray_text(s.harness.controller->current_snapshot().status_label);
        ASSERT_TRUE(s.shell.build_tray(text));
        detail::Tray& tray = *s.shell.impl().tray;
        EXPECT_TRUE(iterate_until([&] { return tray.status_icon_shown(); })) << "no watcher: the status icon";
        auto watcher = watcher_with_item();
        ASSERT_TRUE(watcher);
        EXPECT_FALSE(tray.status_icon_shown()) << "a watcher came: the item alone";
        watcher.reset();
        EXPECT_TRUE(iterate_until([&] { return tray.status_icon_shown(); })) << "the watcher went: the icon again";
    });
}

// The URL opener's child writes the descriptors it holds into a FIFO the test reads. The opener
// leaves the browser to run on its own, so the test waits for it by the pid and start time it
// writes first.
TEST(ShellUrlOpener, StartsTheBrowserWithOnlyTheStandardDescriptors) {
    const char* self = std::getenv("KORVELANT_SHELL_TEST_BINARY");
    ASSERT_NE(self, nullptr);
    const std::filesystem::path data = std::getenv("XDG_DATA_HOME");
    const std::filesystem::path config = std::getenv("XDG_CONFIG_HOME");
    korvelant::testing::TempDir dir;
    const auto fifo = dir / "fds";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(data / "applications");
    korvelant::testing::write_file(data / "applications" / "korvelant-test-browser.desktop",
                                   "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + std::string{self} +
                                       " --record-descriptors " + fifo.string() +
                                       " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n",
                                   0644);
    korvelant::testing::write_file(config / "mimeapps.list",
                                   "[Default Applications]\nx-scheme-handler/https=korvelant-test-browser.desktop\n",
                                   0644);

    ShellRun s;
    s.run([&] {
        const core::UniqueFd reader{::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
        ASSERT_TRUE(reader);
        ASSERT_TRUE(s.shell.open_url("https://korvelant.app/ativar?code=ABCD-1234"));
        pollfd fd{reader.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&fd, 1, 60'000), 1);
        // Opened without blocking since the browser opens its end only later; from here on the
        // read waits for the browser to close it, which may come well after its first bytes.
        ASSERT_EQ(::fcntl(reader.get(), F_SETFL, ::fcntl(reader.get(), F_GETFL) & ~O_NONBLOCK), 0);
        auto text = core::read_at_most(reader.get(), 4096);
        ASSERT_TRUE(text);
        std::istringstream record{std::string{text->view()}};
        pid_t pid = 0;
        std::uint64_t start_time = 0;
        std::string held;
        ASSERT_TRUE(record >> pid >> start_time && record.get() == '\n' && std::getline(record, held)) << text->view();
        EXPECT_EQ(held, "0 1 2 | https://korvelant.app/ativar?code=ABCD-1234");
        const korvelant::testing::ProcessWatch browser{pid, start_time};
        if (!browser.ended_within(korvelant::testing::k_process_end_limit)) {
            browser.kill();
            ADD_FAILURE() << "the browser still ran after it wrote its record";
        }
    });
    std::filesystem::remove(config / "mimeapps.list");
}

}  // namespace
}  // namespace korvelant::desktop::testing

// The test program is also the browser of the URL-opener test: it writes its pid and start time,
// then the descriptors it was started with and the URL into the FIFO named, and ends. It never
// waits for the FIFO's reader, which a test that gave up has already closed.
int record_descriptors(const char* fifo, const char* url) {
    const auto start_time = korvelant::testing::process_start_time(::getpid());
    if (!start_time) return 1;
    std::string held = std::to_string(::getpid()) + " " + std::to_string(*start_time) + "\n";
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 1;
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    for (const int fd : fds) held += std::to_string(fd) + " ";
    held += "| ";
    held += url;
    const int out = ::open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (out < 0 || ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) & ~O_NONBLOCK) != 0) return 1;
    (void)korvelant::core::write_all(out, held);
    ::close(out);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view{argv[1]} == "--record-descriptors") return record_descriptors(argv[2], argv[3]);
    ::setenv("KORVELANT_SHELL_TEST_BINARY", argv[0], 1);
    if (gtk_init_check(&argc, &argv) == FALSE) {
        std::fprintf(stderr, "no display: run under scripts/with-display\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
