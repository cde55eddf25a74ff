/*
 * Runs the application's windows on GTK and WebKitGTK. The constructor makes one web context, and
 * serve_request serves the application's scheme from the assets for all windows. run creates the
 * GtkApplication. Its startup holds the application, creates the configured windows and schedules
 * the setup hook for the first idle pass. Each window has its own content manager with the
 * injected bridge and a reply-capable message handler. on_script_message parses calls, checks
 * permissions, keeps event listening in the window and passes every other command to hooks.invoke;
 * answers return to the page through the GUI queue. deliver_event pushes events to listening
 * windows, and on_decide_policy keeps navigation on the application's origin.
 */
#include "korvelant/desktop/shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "detail/bridge_script.hpp"
#include "detail/gtk_shell_impl.hpp"
#include "korvelant/core/text.hpp"
#include "korvelant/desktop/app/assets.hpp"

namespace korvelant::desktop {

using detail::GObjectPtr;

namespace {

// The origin pages are served from and checked against: the scheme, "://", then the host.
std::string app_origin() { return std::string{k_app_scheme} + "://" + std::string{k_app_host}; }

// The reply is released through its own unref call rather than g_object_unref, so GObjectUnref
// does not fit it.
struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const noexcept { webkit_script_message_reply_unref(reply); }
};

// The answer to one call of a page, held until the call is answered on the GUI thread. The answer
// is made in the script context of the page's message.
class PageReply {
public:
    // Takes its own references to the reply and the message, so the answer can be given after the
    // signal handler has returned.
    PageReply(WebKitScriptMessageReply* reply, JSCValue* message)
        : reply_(webkit_script_message_reply_ref(reply)), message_(detail::add_ref(message)) {}

    // For example, a result of {"a":1} reaches the page as 1{"a":1}, and an error "no" reaches it
    // as 0no. The error text goes through utf8_lossy, so the page always gets valid text.
    void operator()(CommandAnswer answer) {
        // "1" and the result's JSON, or "0" and the error text; the page's bridge tells them apart.
        std::string text = answer ? "1" + *answer : "0" + core::utf8_lossy(answer.error());
        // The string is passed with its size rather than as NUL-terminated text.
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        JSCValue* value = jsc_value_new_string_from_bytes(jsc_value_get_context(message_.get()), bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply_.get(), value);
        g_object_unref(value);
    }

private:
    std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply_;
    GObjectPtr<JSCValue> message_;
};

}  // namespace

namespace {

using Impl = GtkShell::Impl;

// --- the application's URI scheme ------------------------------------------------------------------

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    // The handler's data is the Impl registered in the constructor, so every window's requests
    // share one configuration.
    auto* impl = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    AssetResponse asset;
    // Only URIs of the application's own pages get a file; any other URI keeps the AssetResponse
    // defaults, with only the served content security policy added.
    if (uri != nullptr && is_app_page(uri)) {
        asset = serve_asset(impl->config, webkit_uri_scheme_request_get_path(request));
    } else {
        asset.content_security_policy = served_content_security_policy(impl->config);
    }
    // The memory stream holds the bytes, so the local reference is dropped right after.
    GBytes* body = g_bytes_new(asset.body.data(), asset.body.size());
    auto stream = detail::take_ref(g_memory_input_stream_new_from_bytes(body));
    g_bytes_unref(body);
    auto response =
        detail::take_ref(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset.body.size())));
    // Any status other than 200 gets the reason "Not Found", whatever its code.
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(asset.status),
                                          asset.status == 200 ? "OK" : "Not Found");
    // An empty content type is left unset.
    if (!asset.content_type.empty())
        webkit_uri_scheme_response_set_content_type(response.get(), asset.content_type.c_str());
    // Every response, a refused one included, carries the content security policy.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", asset.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// --- the script bridge -----------------------------------------------------------------------------

void answer_later(Impl& impl, Respond respond, CommandAnswer answer) {
    // The reply is never given from inside the signal handler; it is queued and reaches the page
    // when the GUI queue next drains.
    impl.queue.post(
        [respond = std::move(respond), answer = std::move(answer)]() mutable { respond(std::move(answer)); });
}

// Handles one posted call. Each refused or shell-handled path queues one answer. A command passed
// to hooks.invoke is answered through the respond it carries. TRUE tells WebKit the reply will be
// given.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    Impl& impl = *window->shell;
    Respond respond = PageReply{reply, value};
    // The bridge posts JSON text, so a non-string message is refused before any parsing.
    if (!jsc_value_is_string(value)) {
        answer_later(impl, std::move(respond), std::unexpected(std::string{"invalid call: expected a string"}));
        return TRUE;
    }
    detail::GCharPtr text{jsc_value_to_string(value)};
    // A null conversion is passed on as empty text.
    auto call = read_bridge_message(text ? std::string_view{text.get()} : std::string_view{});
    if (!call) {
        answer_later(impl, std::move(respond), std::unexpected(std::move(call.error())));
        return TRUE;
    }
    // The permission check needs to know whether the page shown now is one of the application's
    // own; a view without a URI counts as not.
    const char* page = webkit_web_view_get_uri(window->view);
    const bool app_page = page != nullptr && is_app_page(page);
    if (!call_allowed(impl.config.permissions, call->call, window->label, window->label, app_page)) {
        answer_later(impl, std::move(respond), std::unexpected(call_refused(call->call)));
        return TRUE;
    }
    // Listening is kept per window in the shell itself and never reaches the invoke hook.
    if (call->call == k_event_listen_call || call->call == k_event_unlisten_call) {
        auto args = read_listen_args(call->args);
        if (!args) {
            answer_later(impl, std::move(respond), std::unexpected(std::move(args.error())));
            return TRUE;
        }
        if (call->call == k_event_unlisten_call) {
            // Unlisten answers null whether or not the id was listening.
            window->listeners.unlisten(args->id);
            answer_later(impl, std::move(respond), std::string{"null"});
            return TRUE;
        }
        // A refused listen sends its error text back, and the page's bridge then drops the
        // listener it stored.
        auto listening = window->listeners.listen(std::move(*args));
        answer_later(impl, std::move(respond),
                     listening ? CommandAnswer{"null"} : CommandAnswer{std::unexpect, std::move(listening.error())});
        return TRUE;
    }
    // The window's label goes with the command. The respond moves into the message, so from here
    // only message.respond can answer.
    CommandMessage message{std::move(call->call), std::move(call->args), window->label, std::move(respond)};
    // With no hook, or a hook that returns false, the command counts as unknown and is answered
    // with command_not_found.
    if (!impl.hooks.invoke || !impl.hooks.invoke(message)) {
        answer_later(impl, std::move(message.respond), std::unexpected(command_not_found(message.name)));
    }
    return TRUE;
}

// --- window events -----------------------------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // With a close_requested hook, its result decides: true stops the close and false lets the
    // default handling go on.
    auto* window = static_cast<ShellWindow*>(data);
    auto& hooks = window->shell->hooks;
    // The window is never destroyed while the program runs; closing it hides it.
    if (hooks.close_requested) return hooks.close_requested(window->label) ? TRUE : FALSE;
    gtk_widget_hide(window->window);
    return TRUE;
}

// Load start and finish go to the page_load hook when one is set. Because a commit clears the
// listeners, deliver_event skips a page that has navigated until its new document listens again.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    auto& hooks = window->shell->hooks;
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            if (hooks.page_load) hooks.page_load(window->label, PageLoadEvent::started);
            break;
        case WEBKIT_LOAD_COMMITTED:
            // A new document: the old page's listeners went with it.
            window->listeners.clear();
            break;
        case WEBKIT_LOAD_FINISHED:
            if (hooks.page_load) hooks.page_load(window->label, PageLoadEvent::finished);
            break;
        // Redirects are neither reported nor clear anything.
        case WEBKIT_LOAD_REDIRECTED:
            break;
    }
}

// Only the application's own pages are shown: a link, a script or a dropped file that would take the
// window elsewhere is refused, and no new window opens off the application's origin.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Response decisions pass through untouched; only navigations and new-window requests are
    // checked.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // FALSE leaves an own-origin page to the default handling. A link to any other origin falls
    // through and is ignored.
    if (uri != nullptr && is_app_page(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// --- the application -------------------------------------------------------------------------------

void run_setup(Impl& impl) {
    // The flag is set before the hook runs, so the hook runs at most once per shell, even if it
    // re-enters or a later run's startup schedules it again.
    if (std::exchange(impl.setup_done, true)) return;
    if (impl.hooks.setup) impl.hooks.setup();
}

void on_startup(GApplication*, gpointer data) {
    // The data is the GtkShell itself, because startup needs create_window.
    auto* shell = static_cast<GtkShell*>(data);
    Impl& impl = shell->impl();
    // Hidden windows do not keep the application alive; the program ends only when asked to.
    g_application_hold(G_APPLICATION(impl.application.get()));
    for (const WindowConfig& window : impl.config.windows) {
        if (window.create) shell->create_window(window);
    }
    // Setup waits for the first idle pass of the loop, so every window created above exists by
    // then.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            run_setup(*static_cast<Impl*>(data));
            return G_SOURCE_REMOVE;
        },
        &impl, nullptr);
}

// With G_APPLICATION_HANDLES_COMMAND_LINE, every start comes through here. In a non-unique run no
// command line is remote, so second_instance never fires. The 0 returned is the status for that
// start's command line.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // The first start's own command line has nothing to do; a later start's shows the window. Its
    // arguments and working directory are ignored.
    if (g_application_command_line_get_is_remote(command_line) && impl->hooks.second_instance) {
        impl->hooks.second_instance();
    }
    return 0;
}

}  // namespace

// --- GtkShell ----------------------------------------------------------------------------------------

GtkShell::GtkShell(ShellConfig config, GtkShellOptions options)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(options))) {
    // All windows share this one context, so the scheme handler registered below serves them all.
    impl_->web_context = detail::take_ref(webkit_web_context_new());
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context.get());
    const std::string scheme{k_app_scheme};
    // Secure, so the page may write to the clipboard; CORS-enabled, so its module script loads.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // The handler's data is the Impl, which owns the context.
    webkit_web_context_register_uri_scheme(impl_->web_context.get(), scheme.c_str(), serve_request, impl_.get(),
                                           nullptr);
}

// Defaulted here, where Impl is complete, as unique_ptr's deleter requires.
GtkShell::~GtkShell() = default;

GuiQueue& GtkShell::queue() noexcept { return impl_->queue; }
const ShellConfig& GtkShell::config() const noexcept { return impl_->config; }
// Hooks are read each time an event fires, so a change applies from the next event on.
void GtkShell::set_hooks(ShellHooks hooks) { impl_->hooks = std::move(hooks); }

// The application is created here rather than in the constructor, and create_window needs it, so
// windows are made from startup on.
int GtkShell::run(int argc, char** argv) {
    const std::string id = impl_->config.identifier;
    // With single_instance, the application stays unique and a second start hands its command line
    // to the first one. Otherwise NON_UNIQUE makes each start its own instance.
    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                (impl_->options.single_instance ? 0 : G_APPLICATION_NON_UNIQUE));
    impl_->application = detail::take_ref(gtk_application_new(id.c_str(), flags));
    g_signal_connect(impl_->application.get(), "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(impl_->application.get(), "command-line", G_CALLBACK(on_command_line), impl_.get());
    const int status = g_application_run(G_APPLICATION(impl_->application.get()), argc, argv);
    // A code given to quit wins: quit(3) makes run return 3, whatever g_application_run returned.
    return impl_->exit_code.value_or(status);
}

// The ShellWindow pointer handed to the signals stays valid because the window is owned through
// unique_ptr in windows. Its destructor disconnects those handlers.
void GtkShell::create_window(const WindowConfig& config) {
    auto window = std::make_unique<ShellWindow>();
    window->shell = impl_.get();
    window->label = config.label;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // With page_bridge off, no script is injected, but the message handler is still registered.
    if (impl_->options.page_bridge) {
        const std::string allowed = app_origin() + "/*";
        const char* allow_list[] = {allowed.c_str(), nullptr};
        // Copied into a std::string because the string_view need not end in a NUL.
        const std::string script{detail::k_bridge_script};
        WebKitUserScript* bridge = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                                          nullptr);
        webkit_user_content_manager_add_script(content, bridge);
        webkit_user_script_unref(bridge);
    }
    const std::string handler{detail::k_message_handler};
    // Registered with reply, so each post gets a promise that on_script_message settles; the null
    // world is the page's default script world.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    // The detailed signal name picks out messages to this handler only.
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_script_message),
                     window.get());

    // The view takes the content manager at construction, so the local reference is released just
    // after.
    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context.get(),
                                                "user-content-manager", content, nullptr));
    g_object_unref(content);
    // No window data is needed, because the check depends only on the request's URI.
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window.get());

    window->window = gtk_application_window_new(impl_->application.get());
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk_window, config.title.c_str());
    gtk_window_set_default_size(gtk_window, static_cast<int>(config.inner_size.width),
                                static_cast<int>(config.inner_size.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_inner_size.width);
    hints.min_height = static_cast<int>(config.min_inner_size.height);
    gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    const auto icon = impl_->config.window_icon;
    constexpr int side = static_cast<int>(k_window_icon_side);
    // The icon is used only if it holds exactly side × side pixels of 4 bytes each. With a side of
    // 32 that would be 4096 bytes; any other size sets no icon.
    if (icon.size() == k_window_icon_side * k_window_icon_side * 4) {
        GBytes* pixels = g_bytes_new_static(icon.data(), icon.size());
        auto pixbuf = detail::take_ref(
            gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4));
        g_bytes_unref(pixels);
        gtk_window_set_icon(gtk_window, pixbuf.get());
    }
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    gtk_widget_show(GTK_WIDGET(window->view));
    g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete), window.get());
    // A window configured as hidden still loads its page and stays hidden until it is shown.
    if (config.visible) gtk_widget_show(window->window);

    // The record's page is relative to the application's origin.
    const std::string start = app_origin() + "/" + config.url;
    // A url of index.html, for example, loads the origin followed by /index.html.
    webkit_web_view_load_uri(window->view, start.c_str());
    // Moving the unique_ptr leaves the ShellWindow in place, so the pointers given to the signals
    // still hold.
    impl_->windows.push_back(std::move(window));
}

bool GtkShell::has_window(std::string_view label) { return impl_->find(label) != nullptr; }

// An unknown label is the only failure; each request goes to GTK without checking the window's
// state.
std::expected<void, std::string> GtkShell::window_request(std::string_view label, WindowRequest request) {
    ShellWindow* window = impl_->find(label);
    if (window == nullptr) return std::unexpected("window `" + std::string{label} + "` not found");
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    switch (request) {
        case WindowRequest::unminimize:
            gtk_window_deiconify(gtk_window);
            break;
        case WindowRequest::show:
            gtk_widget_show(window->window);
            break;
        case WindowRequest::hide:
            gtk_widget_hide(window->window);
            break;
        case WindowRequest::focus:
            // Presenting also shows a hidden window and raises it.
            gtk_window_present(gtk_window);
            break;
    }
    return {};
}

// Each window with a listener for the name gets one call of the delivery body. The calls carry no
// callback, so a page's failure is not seen here.
void GtkShell::deliver_event(std::string_view name, std::string_view payload) {
    const std::string body{detail::k_deliver_event_body};
    for (auto& window : impl_->windows) {
        if (!window->listeners.listens(name)) continue;
        // The event's name and payload travel as arguments, never as script text.
        GVariantBuilder arguments;
        // The dictionary's keys become the function's argument names, event and payload.
        g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(std::string{name}.c_str()));
        g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(std::string{payload}.c_str()));
        webkit_web_view_call_async_javascript_function(window->view, body.c_str(), static_cast<gssize>(body.size()),
                                                       g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
                                                       nullptr, nullptr);
    }
}

// The callbacks look up the hooks when the tray reports, so hooks set after the tray is built
// still apply. An activation is reported as a released left-button click.
std::expected<void, std::string> GtkShell::build_tray(std::string_view status_text) {
    detail::Tray::Events events{
        .item = [this](std::string_view id) {
            if (impl_->hooks.tray_menu) impl_->hooks.tray_menu(id);
        },
        .activate = [this] {
            if (impl_->hooks.tray_icon) {
                impl_->hooks.tray_icon(TrayIconEvent{
                    .kind = TrayIconEvent::Kind::click, .button = MouseButton::left, .released = true});
            }
        },
    };
    auto tray = detail::Tray::build(status_text, tray_icon_png(), std::move(events));
    if (!tray) return std::unexpected(std::move(tray.error()));
    // A tray built earlier is replaced and destroyed here.
    impl_->tray = std::move(*tray);
    return {};
}

// Without a built tray, the text is dropped.
void GtkShell::set_tray_status_text(std::string_view text) {
    if (impl_->tray) impl_->tray->set_status_text(text);
}

void GtkShell::quit(int code) {
    // The code is stored first, so run returns it. Before run there is no application, and only
    // the code is kept.
    impl_->exit_code = code;
    if (impl_->application) g_application_quit(G_APPLICATION(impl_->application.get()));
}

std::expected<void, std::string> GtkShell::set_autostart(bool enabled) { return impl_->autostart.set(enabled); }

// Opens the URL with the desktop's default handler. On failure it returns the error's message, or
// "unknown error" when there is none; GErrorPtr frees the error on every path.
std::expected<void, std::string> GtkShell::open_url(std::string_view url) {
    GError* raw = nullptr;
    const bool opened = g_app_info_launch_default_for_uri(std::string{url}.c_str(), nullptr, &raw);
    detail::GErrorPtr error{raw};
    if (!opened) return std::unexpected(detail::error_text(error.get()));
    return {};
}

}  // namespace korvelant::desktop
