/*
 * Stands in for the tray watcher on the session bus, so that tests can see which items register
 * and can drive them as a host would. start opens a private bus connection, registers the watcher
 * object from a background thread that runs its own main context, and owns the watcher name; it
 * returns only once registration has finished and the name is settled. Item registrations and any
 * signal from a registered item bump a version counter under the mutex, and wait_until watches
 * that counter. The query methods call items synchronously from the caller's thread over the same
 * connection. Destruction quits the loop and joins the thread before State releases the bus
 * resources.
 */
#include "fake_watcher.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace korvelant::tools {

namespace {

constexpr const char* k_watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* k_watcher_path = "/StatusNotifierWatcher";
constexpr const char* k_item_interface = "org.kde.StatusNotifierItem";
constexpr const char* k_menu_interface = "com.canonical.dbusmenu";

// Only the first interface here is registered. Its methods are served by on_method and its
// properties by on_get_property.
constexpr const char* k_introspection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Takes ownership of the error and frees it. A null error yields "unknown error".
std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace

// Shared by the caller's thread and the loop thread. version, the name flags, items and
// subscriptions are changed only under mutex.
struct FakeStatusNotifierWatcher::State {
    // A context of its own: handlers registered while it is thread-default run on the watcher's
    // thread, not on any loop the test runs.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    guint owner = 0;
    std::vector<guint> subscriptions;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    // Raised on every change. wait_until compares it to tell a real change from a spurious wake.
    std::uint64_t version = 0;
    bool name_settled = false;
    bool name_acquired = false;
    std::vector<TrayItemRef> items;

    void bump() {
        std::lock_guard lock{mutex};
        ++version;
        changed.notify_all();
    }

    // Runs after the watcher's destructor has joined the loop thread. It releases the name, the
    // signal subscriptions and the object before it closes the connection. A start that failed
    // early leaves connection or node null, and those steps are skipped.
    ~State() {
        if (owner != 0) g_bus_unown_name(owner);
        if (connection != nullptr) {
            for (const guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
            if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (node != nullptr) g_dbus_node_info_unref(node);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

namespace {

using State = FakeStatusNotifierWatcher::State;

// The signal's content is not read. Any signal from a registered item's sender only wakes the
// waiters.
void on_item_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                    gpointer data) {
    static_cast<State*>(data)->bump();
}

void on_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        // "&s" borrows the string from parameters, so it is not freed.
        g_variant_get(parameters, "(&s)", &service);
        // An item names either its object path (on the caller's connection) or its bus name.
        TrayItemRef item =
            service[0] == '/' ? TrayItemRef{sender, service} : TrayItemRef{service, "/StatusNotifierItem"};
        // The filter is the sender name only. Every signal that the item's connection emits, on
        // any path or interface, reaches on_item_signal.
        const guint subscription =
            g_dbus_connection_signal_subscribe(connection, item.bus_name.c_str(), nullptr, nullptr, nullptr, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, on_item_signal, state, nullptr);
        // Bus name and path joined, e.g. ":1.42" and "/StatusNotifierItem" give
        // ":1.42/StatusNotifierItem". This is the same form the RegisteredStatusNotifierItems
        // property lists.
        const std::string announced = item.bus_name + item.path;
        // The item is recorded only after the reply and the announcement. A waiter that sees it in
        // items() therefore knows its registration call was already answered.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        g_dbus_connection_emit_signal(connection, nullptr, k_watcher_path, k_watcher_name,
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", announced.c_str()), nullptr);
        {
            std::lock_guard lock{state->mutex};
            state->subscriptions.push_back(subscription);
            state->items.push_back(std::move(item));
        }
        state->bump();
        return;
    }
    // Every other method, which the introspection limits to RegisterStatusNotifierHost, gets an
    // empty reply and changes nothing.
    g_dbus_method_invocation_return_value(invocation, nullptr);  // RegisterStatusNotifierHost
}

// Reports a host as always registered and protocol version 0. Any other name, which can only be
// RegisteredStatusNotifierItems, lists the items under the mutex.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer data) {
    auto* state = static_cast<State*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    std::lock_guard lock{state->mutex};
    for (const auto& item : state->items) g_variant_builder_add(&names, "s", (item.bus_name + item.path).c_str());
    return g_variant_builder_end(&names);
}

// No set_property handler: every property is read-only.
constexpr GDBusInterfaceVTable k_vtable{on_method, on_get_property, nullptr, {}};

// Called from the name-acquired or name-lost callback on the loop thread. start waits for
// name_settled.
void settle_name(State* state, bool acquired) {
    std::lock_guard lock{state->mutex};
    state->name_settled = true;
    state->name_acquired = acquired;
    state->changed.notify_all();
}

// A blocking call with a 5000 ms timeout. On failure it fills failure and returns null; otherwise
// the caller owns the reply. A null reply type accepts any reply.
GVariant* call(State& state, const TrayItemRef& item, const char* interface, const char* method, GVariant* parameters,
               const GVariantType* reply, std::string& failure) {
    GError* error = nullptr;
    GVariant* result =
        g_dbus_connection_call_sync(state.connection, item.bus_name.c_str(), item.path.c_str(), interface, method,
                                    parameters, reply, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (result == nullptr) failure = take_error(error);
    return result;
}

// Reads only the row's own properties; its children are not descended. A missing key leaves
// MenuRow's default in place.
MenuRow read_row(GVariant* node) {
    MenuRow row;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &row.id, &properties, &children);
    const gchar* text = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &text)) row.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text)) row.type = text;
    gboolean flag = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &flag)) row.enabled = flag;
    if (g_variant_lookup(properties, "visible", "b", &flag)) row.visible = flag;
    g_variant_unref(properties);
    g_variant_unref(children);
    return row;
}

}  // namespace

std::expected<std::unique_ptr<FakeStatusNotifierWatcher>, std::string> FakeStatusNotifierWatcher::start() {
    auto state = std::make_unique<State>();
    GError* error = nullptr;
    // The connection is opened by address rather than taken from the shared bus singleton. Closing
    // it in ~State therefore touches no other code in the process, and the message-bus flag still
    // gives it a unique name.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return std::unexpected("no session bus: " + take_error(error));
    state->connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (state->connection == nullptr) return std::unexpected("no session bus: " + take_error(error));

    state->node = g_dbus_node_info_new_for_xml(k_introspection, &error);
    if (state->node == nullptr) return std::unexpected(take_error(error));

    // The heap State keeps its address when it moves into the watcher, so the thread and the
    // callbacks can hold raw.
    State* raw = state.get();
    std::mutex started_mutex;
    std::condition_variable started;
    bool registered = false;
    std::string failure;
    raw->thread = std::thread{[raw, &started_mutex, &started, &registered, &failure] {
        // Pushed before register_object, so that the method, property and name callbacks are
        // dispatched on this thread's loop.
        g_main_context_push_thread_default(raw->context);
        GError* error = nullptr;
        raw->registration = g_dbus_connection_register_object(raw->connection, k_watcher_path, raw->node->interfaces[0],
                                                              &k_vtable, raw, nullptr, &error);
        {
            // Signals start on success and on failure alike. failure is set before registered, so
            // start sees it as soon as it wakes.
            std::lock_guard lock{started_mutex};
            if (raw->registration == 0) failure = take_error(error);
            registered = true;
            started.notify_all();
        }
        // The loop runs only after a registration succeeds. Otherwise the thread ends at once.
        if (raw->registration != 0) {
            raw->owner = g_bus_own_name_on_connection(
                raw->connection, k_watcher_name, G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer data) { settle_name(static_cast<State*>(data), true); },
                [](GDBusConnection*, const gchar*, gpointer data) { settle_name(static_cast<State*>(data), false); },
                raw, nullptr);
            g_main_loop_run(raw->loop);
        }
        g_main_context_pop_thread_default(raw->context);
    }};
    {
        std::unique_lock lock{started_mutex};
        started.wait(lock, [&] { return registered; });
    }
    // Built before the failure check so that its destructor quits the loop and joins the thread on
    // every return path.
    std::unique_ptr<FakeStatusNotifierWatcher> watcher{new FakeStatusNotifierWatcher(std::move(state))};
    if (!failure.empty()) return std::unexpected(failure);
    std::unique_lock lock{raw->mutex};
    // If the name is not settled within 10 s, name_acquired stays false and start fails.
    raw->changed.wait_for(lock, std::chrono::seconds{10}, [raw] { return raw->name_settled; });
    if (!raw->name_acquired) return std::unexpected(std::string{"could not own "} + k_watcher_name);
    return watcher;
}

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
    // State is destroyed after this body, so its bus cleanup happens only once the loop thread has
    // ended.
    g_main_loop_quit(state_->loop);
    if (state_->thread.joinable()) state_->thread.join();
}

// seen is read before done() is called. A change that lands after done() returns false still
// differs from seen, and the wait returns at once instead of missing it. done() runs without the
// mutex, so it may call items(). The result is false only when the deadline passes with no change
// and done() never held.
bool FakeStatusNotifierWatcher::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock{state_->mutex};
            seen = state_->version;
        }
        if (done()) return true;
        std::unique_lock lock{state_->mutex};
        if (!state_->changed.wait_until(lock, deadline, [&] { return state_->version != seen; })) return false;
    }
}

// Returns a copy, so the caller can use it while registrations go on.
std::vector<TrayItemRef> FakeStatusNotifierWatcher::items() {
    std::lock_guard lock{state_->mutex};
    return state_->items;
}

// Uses Properties.Get. A string or an object path counts as text, since Menu is an object path.
// Any other type fails and names that type.
std::expected<std::string, std::string> FakeStatusNotifierWatcher::text_property(const TrayItemRef& item,
                                                                                 const std::string& name) {
    std::string failure;
    GVariant* reply = call(*state_, item, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", k_item_interface, name.c_str()), G_VARIANT_TYPE("(v)"), failure);
    if (reply == nullptr) return std::unexpected(failure);
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        text = g_variant_get_string(value, nullptr);
    } else {
        failure = std::string{"not a text: "} + g_variant_get_type_string(value);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    if (!failure.empty()) return std::unexpected(failure);
    return text;
}

// The layout is fetched from root 0 at depth -1 with all properties. Only the root's direct
// children become rows, each unboxed from its variant.
std::expected<std::vector<MenuRow>, std::string> FakeStatusNotifierWatcher::menu(const TrayItemRef& item) {
    auto path = text_property(item, "Menu");
    if (!path) return std::unexpected(path.error());
    const TrayItemRef menu{item.bus_name, *path};
    std::string failure;
    GVariant* reply =
        call(*state_, menu, k_menu_interface, "GetLayout",
             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"), failure);
    if (reply == nullptr) return std::unexpected(failure);
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    // Child 2 of (ia{sv}av) is the children array.
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<MenuRow> rows;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* node = g_variant_get_variant(boxed);
        rows.push_back(read_row(node));
        g_variant_unref(node);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return rows;
}

// Sends the "clicked" event with int32 0 as data and timestamp 0. The reply's type is not checked.
std::expected<void, std::string> FakeStatusNotifierWatcher::click(const TrayItemRef& item, std::int32_t row_id) {
    auto path = text_property(item, "Menu");
    if (!path) return std::unexpected(path.error());
    const TrayItemRef menu{item.bus_name, *path};
    std::string failure;
    GVariant* reply = call(*state_, menu, k_menu_interface, "Event",
                           g_variant_new("(isvu)", row_id, "clicked", g_variant_new_int32(0), 0U), nullptr, failure);
    if (reply == nullptr) return std::unexpected(failure);
    g_variant_unref(reply);
    return {};
}

// Checks each property a host needs. Reading goes on after an error, but only the first failure is
// kept and returned.
std::expected<ItemProperties, std::string> FakeStatusNotifierWatcher::properties(const TrayItemRef& item) {
    std::string failure;
    GVariant* reply = call(*state_, item, "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", k_item_interface), G_VARIANT_TYPE("(a{sv})"), failure);
    if (reply == nullptr) return std::unexpected(failure);
    GVariant* all = g_variant_get_child_value(reply, 0);
    ItemProperties out;
    const gchar* text = nullptr;
    gboolean flag = FALSE;
    // A host needs each of these in its protocol type; a missing or mistyped one is a failure.
    const auto text_of = [&](const char* name, const char* type, std::string& into) {
        if (g_variant_lookup(all, name, type, &text)) {
            into = text;
        } else if (failure.empty()) {
            failure = std::string{"no property "} + name + " of type " + type;
        }
    };
    text_of("Status", "&s", out.status);
    text_of("Id", "&s", out.id);
    text_of("Title", "&s", out.title);
    text_of("Menu", "&o", out.menu);
    if (g_variant_lookup(all, "ItemIsMenu", "b", &flag)) {
        out.item_is_menu = flag;
    } else if (failure.empty()) {
        failure = "no property ItemIsMenu of type b";
    }
    // The lookup is typed, so an IconPixmap of any other type counts as missing.
    GVariant* pixmaps = g_variant_lookup_value(all, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
    if (pixmaps != nullptr) {
        for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
            GVariant* pixmap = g_variant_get_child_value(pixmaps, i);
            gint32 width = 0;
            gint32 height = 0;
            GVariant* bytes = nullptr;
            g_variant_get(pixmap, "(ii@ay)", &width, &height, &bytes);
            // Recorded even for a pixmap that then fails the size check.
            out.pixmap_sizes.emplace_back(width, height);
            // Hosts read width * height ARGB32 pixels: any other length is a broken pixmap.
            const gsize length = g_variant_n_children(bytes);
            // A 22x22 icon must carry 22 * 22 * 4 = 1936 bytes. A zero or negative side fails no
            // matter how long the data is.
            if (width <= 0 || height <= 0 || length != static_cast<gsize>(width) * static_cast<gsize>(height) * 4) {
                if (failure.empty()) {
                    failure = "IconPixmap " + std::to_string(width) + "x" + std::to_string(height) + " has " +
                              std::to_string(length) + " bytes";
                }
            }
            g_variant_unref(bytes);
            g_variant_unref(pixmap);
        }
        g_variant_unref(pixmaps);
    } else if (failure.empty()) {
        failure = "no property IconPixmap of type a(iiay)";
    }
    g_variant_unref(all);
    g_variant_unref(reply);
    if (!failure.empty()) return std::unexpected(failure);
    return out;
}

namespace {

// Sends Activate or SecondaryActivate with coordinates 0, 0, and accepts any reply.
std::expected<void, std::string> call_item(State& state, const TrayItemRef& item, const char* method) {
    std::string failure;
    GVariant* reply = call(state, item, k_item_interface, method, g_variant_new("(ii)", 0, 0), nullptr, failure);
    if (reply == nullptr) return std::unexpected(failure);
    g_variant_unref(reply);
    return {};
}

}  // namespace

std::expected<void, std::string> FakeStatusNotifierWatcher::activate(const TrayItemRef& item) {
    return call_item(*state_, item, "Activate");
}

std::expected<void, std::string> FakeStatusNotifierWatcher::secondary_activate(const TrayItemRef& item) {
    return call_item(*state_, item, "SecondaryActivate");
}

}  // namespace korvelant::tools
