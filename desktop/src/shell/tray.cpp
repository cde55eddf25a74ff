/*
 * Shows the program's tray icon, whose menu has a status line and three rows. Tray::build decodes
 * the PNG into the IconPixmap value and exports a StatusNotifierItem object and a dbusmenu menu on
 * the session connection. It then waits until the menu is on the bus before watching for a status
 * notifier watcher. When a watcher appears, the item registers with it and any GTK status icon is
 * hidden. When the watcher vanishes and an X11 system tray exists, a GtkStatusIcon with a matching
 * GTK menu stands in, and Impl::shown records which form is visible.
 */
#include "detail/tray.hpp"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <spdlog/logger.h>

#include <array>
#include <string>

#include "detail/gobject.hpp"
#include "korvelant/desktop/app/setup.hpp"
#include "korvelant/desktop/startup/logging.hpp"

// Last: Xlib's macros (None, Status, True, …) would reach the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace korvelant::desktop::detail {

namespace {

// Object paths of the item and its menu; the Menu property reports the second one to hosts.
constexpr const char* k_item_path = "/StatusNotifierItem";
constexpr const char* k_menu_path = "/StatusNotifierItem/Menu";
// The watcher's well-known bus name doubles as its interface name in the registration call.
constexpr const char* k_watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* k_watcher_path = "/StatusNotifierWatcher";

// The item as the StatusNotifierItem protocol describes it. Hosts read every property with GetAll.
constexpr const char* k_item_xml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Only the name: enough to ask GDBus whether the menu's object is exported yet (see menu_exported).
constexpr const char* k_menu_probe_xml = R"xml(<node><interface name="com.canonical.dbusmenu"/></node>)xml";

// Each menu row carries a pointer to its k_rows id under this key, and the handlers read it back
// to report which row fired.
constexpr const char* k_item_data_key = "korvelant-item";

// A menu row's id, reported on activation, and its visible label.
struct Row {
    std::string_view id;
    std::string_view label;
};
// The rows below the status line; a separator comes before the last one.
constexpr std::array<Row, 3> k_rows{{
    {k_tray_open_item, k_tray_open_label},
    {k_tray_check_item, k_tray_check_label},
    {k_tray_quit_item, k_tray_quit_label},
}};

// Decodes through a PNG-only loader, where both write and close must succeed. The loader keeps the
// finished pixbuf, so the pixbuf takes an extra reference before the loader is released.
std::expected<GObjectPtr<GdkPixbuf>, std::string> decode_png(std::span<const std::uint8_t> png) {
    auto loader = take_ref(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return std::unexpected(std::string{"no PNG decoder"});
    GError* raw = nullptr;
    const bool decoded = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw) &&
                         gdk_pixbuf_loader_close(loader.get(), &raw);
    // Wraps the error from whichever step failed; on success raw stays null.
    GErrorPtr error{raw};
    if (!decoded) return std::unexpected("the tray image cannot be decoded: " + error_text(error.get()));
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (pixbuf == nullptr) return std::unexpected(std::string{"the tray image is empty"});
    return add_ref(pixbuf);
}

// Each call makes a new floating empty a(iiay), which callers hand straight to GDBus or to a
// GVariant constructor that consumes it.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// True when the X11 display has a system tray: the owner of its _NET_SYSTEM_TRAY_S<screen> selection.
bool x11_system_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    // Any display that is not X11 counts as having no system tray.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    // Example: screen 0 gives the selection name _NET_SYSTEM_TRAY_S0.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
    return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display), atom) != None;
}

}  // namespace

// Converts to the IconPixmap byte layout: four bytes per pixel, alpha first, then red, green and
// blue, row by row without padding. A pixbuf without alpha gets 0xff, full opacity, for every
// pixel.
std::vector<std::uint8_t> argb32_network_order(GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    // An 8-bit pixbuf has 3 or 4 channels, and in both cases the first three bytes of a pixel are
    // red, green and blue.
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        // Rows start at multiples of stride, which may exceed width times channels, so any row
        // padding is skipped rather than copied.
        const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
            // Example: an RGBA pixel 10,20,30,128 is written as 128,10,20,30.
            out.push_back(alpha ? p[3] : 0xff);
            out.push_back(p[0]);
            out.push_back(p[1]);
            out.push_back(p[2]);
        }
    }
    return out;
}

// Holds every GLib resource of the tray. GLib callbacks receive this as their user data, so it
// must outlive each registration, source and pending call, which the destructor takes down.
struct Tray::Impl {
    // Which tray form is currently visible: none, the registered bus item or the X11 status icon.
    enum class Shown : std::uint8_t { nothing, item, status_icon };

    Events events;
    std::string status_text;
    GObjectPtr<GdkPixbuf> image;
    GVariant* pixmaps = nullptr;  // a(iiay), sunk
    GObjectPtr<GDBusConnection> connection;
    GDBusNodeInfo* item_node = nullptr;
    GDBusNodeInfo* probe_node = nullptr;
    guint item_registration = 0;
    GObjectPtr<DbusmenuServer> menu_server;
    GObjectPtr<DbusmenuMenuitem> menu_root;
    DbusmenuMenuitem* menu_status = nullptr;  // owned by the root
    // Source id of the 20 ms export poll, 0 when no poll runs.
    guint export_check = 0;
    // Name-watch id set by start_watch, 0 until the menu is exported.
    guint watch = 0;
    GCancellable* pending = g_cancellable_new();  // the registration call in flight
    GtkStatusIcon* status_icon = nullptr;
    GtkWidget* gtk_menu = nullptr;          // the status icon's menu, sunk
    GtkWidget* gtk_menu_status = nullptr;  // owned by gtk_menu
    Shown shown = Shown::nothing;

    // Cancels the pending registration first so that on_registered sees G_IO_ERROR_CANCELLED and
    // returns without touching this. It then removes the watch, the poll and the item export, all
    // of which hold this as user data.
    ~Impl() {
        g_cancellable_cancel(pending);
        g_object_unref(pending);
        if (watch != 0) g_bus_unwatch_name(watch);
        if (export_check != 0) g_source_remove(export_check);
        if (item_registration != 0) g_dbus_connection_unregister_object(connection.get(), item_registration);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (status_icon != nullptr) {
            gtk_status_icon_set_visible(status_icon, FALSE);
            g_object_unref(status_icon);
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (gtk_menu != nullptr) {
            // The menu was sunk in build_gtk_menu, so destroy releases its children and the unref
            // drops the reference this struct holds.
            gtk_widget_destroy(gtk_menu);
            g_object_unref(gtk_menu);
        }
        if (item_node != nullptr) g_dbus_node_info_unref(item_node);
        if (probe_node != nullptr) g_dbus_node_info_unref(probe_node);
        if (pixmaps != nullptr) g_variant_unref(pixmaps);
    }

    // --- the menu over the bus --------------------------------------------------------------------

    void build_menu() {
        // Children are added through append, which leaves the root as their only owner, so
        // menu_status stays valid only as long as menu_root.
        menu_root = take_ref(dbusmenu_menuitem_new());
        menu_status = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(menu_status, DBUSMENU_MENUITEM_PROP_LABEL, status_text.c_str());
        dbusmenu_menuitem_property_set_bool(menu_status, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
        append(menu_status);
        append_separator();
        // With three rows the order is status, separator, first row, second row, separator, last
        // row.
        for (std::size_t i = 0; i < k_rows.size(); ++i) {
            if (i + 1 == k_rows.size()) append_separator();
            DbusmenuMenuitem* row = dbusmenu_menuitem_new();
            dbusmenu_menuitem_property_set(row, DBUSMENU_MENUITEM_PROP_LABEL, std::string{k_rows[i].label}.c_str());
            // k_rows is a constexpr array, so the stored pointer stays valid for the whole run and
            // on_menu_row can report it without a copy.
            g_object_set_data(G_OBJECT(row), k_item_data_key, const_cast<char*>(k_rows[i].id.data()));
            g_signal_connect(row, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Impl::on_menu_row), this);
            append(row);
        }
        // The server is made only after the tree is complete and publishes it at k_menu_path;
        // watch_when_exported waits for that to reach the bus.
        menu_server = take_ref(dbusmenu_server_new(k_menu_path));
        dbusmenu_server_set_root(menu_server.get(), menu_root.get());
    }

    void append(DbusmenuMenuitem* child) {
        dbusmenu_menuitem_child_append(menu_root.get(), child);
        // The root now holds the item, so the creating reference is dropped here.
        g_object_unref(child);
    }

    void append_separator() {
        DbusmenuMenuitem* separator = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(separator, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
        append(separator);
    }

    // Reports the activated row's id through events.item when both the id and the callback are
    // set.
    static void on_menu_row(DbusmenuMenuitem* row, guint, gpointer data) {
        const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(row), k_item_data_key));
        auto* self = static_cast<Impl*>(data);
        if (id != nullptr && self->events.item) self->events.item(id);
    }

    // --- the item ---------------------------------------------------------------------------------

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The protocol reports a left click as one Activate, with no press before it: the release.
        // SecondaryActivate, ContextMenu and Scroll are accepted and change nothing.
        if (g_strcmp0(method, "Activate") == 0 && self->events.activate) self->events.activate();
        // Every method call, acted on or not, gets an empty reply so the host never waits for a
        // timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Answers Get and GetAll for the item with fixed identity and status strings and empty names
    // and pixmaps for the unused icon forms. IconPixmap returns the prebuilt value with an extra
    // reference, since GDBus releases what this returns.
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError** error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string_view property{name};
        if (property == "Category") return g_variant_new_string("ApplicationStatus");
        if (property == "Id") return g_variant_new_string(std::string{k_tray_icon_id}.c_str());
        if (property == "Title") return g_variant_new_string(std::string{k_tray_tooltip}.c_str());
        if (property == "Status") return g_variant_new_string("Active");
        if (property == "WindowId") return g_variant_new_int32(0);
        if (property == "IconPixmap") return g_variant_ref(self->pixmaps);
        if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return empty_pixmaps();
        if (property == "IconThemePath" || property == "IconName" || property == "OverlayIconName" ||
            property == "AttentionIconName" || property == "AttentionMovieName") {
            return g_variant_new_string("");
        }
        if (property == "ToolTip") {
            // The ToolTip tuple is icon name, icon pixmaps, title and description; only the title
            // is filled in.
            return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), std::string{k_tray_tooltip}.c_str(), "");
        }
        if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (property == "Menu") return g_variant_new_object_path(k_menu_path);
        // Every property named in k_item_xml is answered above, so only other names reach this
        // UnknownProperty error.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    // Only method and get-property handlers are given; set is null since every property is
    // read-only.
    static constexpr GDBusInterfaceVTable k_vtable{on_method, on_get_property, nullptr, {}};

    // --- the watcher ------------------------------------------------------------------------------

    // The menu library takes the session bus on its own, a main-loop turn or more after its server
    // was made. GDBus refuses a second object for the same path and interface, so a refused probe
    // means the menu is exported; a probe that succeeds is taken back at once.
    bool menu_exported() {
        // Registered with no vtable: the probe exists for an instant and never answers a call.
        const guint probe = g_dbus_connection_register_object(connection.get(), k_menu_path,
                                                              probe_node->interfaces[0], nullptr, nullptr, nullptr,
                                                              nullptr);
        if (probe == 0) return true;
        g_dbus_connection_unregister_object(connection.get(), probe);
        return false;
    }

    // A watcher is looked for only once the item and the menu are both on the bus; then for the
    // whole run, since programs started at login often come before the desktop's watcher.
    void watch_when_exported() {
        // Checked once right away, then every 20 ms until the menu shows up.
        if (menu_exported()) {
            start_watch();
            return;
        }
        export_check = g_timeout_add(
            20,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                if (!self->menu_exported()) return G_SOURCE_CONTINUE;
                // Cleared before start_watch so the destructor never removes a source that is
                // already finishing.
                self->export_check = 0;
                self->start_watch();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void start_watch() {
        watch = g_bus_watch_name_on_connection(connection.get(), k_watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &Impl::on_watcher_appeared, &Impl::on_watcher_vanished, this, nullptr);
    }

    static void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Hidden before registering, so the X11 icon and the item are never both shown while the
        // call is pending.
        self->hide_status_icon();
        // Registers by this connection's unique name, under which the item is exported at the
        // protocol's default path. The reply arrives in on_registered and can be cancelled through
        // pending.
        g_dbus_connection_call(connection, k_watcher_name, k_watcher_path, k_watcher_name,
                               "RegisterStatusNotifierItem",
                               g_variant_new("(s)", g_dbus_connection_get_unique_name(connection)), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, self->pending, &Impl::on_registered, self);
    }

    static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
        GErrorPtr error{raw};
        if (reply != nullptr) g_variant_unref(reply);
        // Only the destructor cancels, so self may already be gone here and is not read.
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        auto* self = static_cast<Impl*>(data);
        // A refused registration leaves shown at nothing, so the X11 icon hidden on appearance
        // stays hidden until the watcher vanishes.
        if (reply == nullptr) {
            logger(k_log_target)->info("tray item not registered with the status notifier watcher error={}",
                                       error_text(error.get()));
            return;
        }
        // Only a successful reply marks the item as shown; status_icon_shown then reports false.
        self->shown = Shown::item;
        logger(k_log_target)->info("tray item registered with the status notifier watcher");
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Only an item registration is undone here; an already visible status icon stays, and
        // show_status_icon returns early for it.
        if (self->shown == Shown::item) {
            self->shown = Shown::nothing;
            logger(k_log_target)->info("status notifier watcher gone; tray item waits for the next one");
        }
        // With no X11 tray either, nothing is shown until a watcher appears.
        if (x11_system_tray_present()) self->show_status_icon();
    }

    // --- the stand-in on an X11 system tray -------------------------------------------------------

    void build_gtk_menu() {
        // Sunk so the menu survives without a parent and the destructor's destroy and unref stay
        // balanced.
        gtk_menu = gtk_menu_new();
        g_object_ref_sink(gtk_menu);
        // Plain labels: no mnemonics, no accelerators.
        gtk_menu_status = gtk_menu_item_new_with_label(status_text.c_str());
        gtk_widget_set_sensitive(gtk_menu_status, FALSE);
        gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), gtk_menu_status);
        gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), gtk_separator_menu_item_new());
        for (std::size_t i = 0; i < k_rows.size(); ++i) {
            // Same order as build_menu: status, separator, then the rows, with a separator before
            // the last one.
            if (i + 1 == k_rows.size()) gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), gtk_separator_menu_item_new());
            GtkWidget* row = gtk_menu_item_new_with_label(std::string{k_rows[i].label}.c_str());
            g_object_set_data(G_OBJECT(row), k_item_data_key, const_cast<char*>(k_rows[i].id.data()));
            // The unary plus turns the captureless lambda into a plain function pointer that
            // G_CALLBACK can cast.
            g_signal_connect(row, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                                 const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), k_item_data_key));
                                 auto* self = static_cast<Impl*>(data);
                                 if (id != nullptr && self->events.item) self->events.item(id);
                             }),
                             this);
            gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), row);
        }
        gtk_widget_show_all(gtk_menu);
    }

    void show_status_icon() {
        // Repeated calls while the icon is visible do nothing; the icon and its menu are built
        // once and afterwards only shown or hidden.
        if (shown == Shown::status_icon) return;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (status_icon == nullptr) {
            build_gtk_menu();
            // Uses the decoded pixbuf directly; the ARGB pixmap bytes serve only the bus item.
            status_icon = gtk_status_icon_new_from_pixbuf(image.get());
            gtk_status_icon_set_title(status_icon, std::string{k_tray_tooltip}.c_str());
            gtk_status_icon_set_tooltip_text(status_icon, std::string{k_tray_tooltip}.c_str());
            g_signal_connect(status_icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                                 auto* self = static_cast<Impl*>(data);
                                 if (self->events.activate) self->events.activate();
                             }),
                             this);
            g_signal_connect(status_icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                                 // Pops up at the pointer with no triggering event; the button and
                                 // time the signal passes are ignored.
                                 gtk_menu_popup_at_pointer(GTK_MENU(static_cast<Impl*>(data)->gtk_menu), nullptr);
                             }),
                             this);
        }
        gtk_status_icon_set_visible(status_icon, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        shown = Shown::status_icon;
        logger(k_log_target)->info("no status notifier watcher; tray shown in the X11 system tray");
    }

    void hide_status_icon() {
        // Does nothing unless the status icon is visible, so on_watcher_appeared can call it at
        // every appearance.
        if (shown != Shown::status_icon) return;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(status_icon, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        shown = Shown::nothing;
        logger(k_log_target)->info("status notifier watcher present; X11 system tray icon hidden");
    }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

// Builds in order: image and pixmap, bus connection, item export, menu, and finally the watch. Any
// failure returns an error while impl's destructor releases what was made so far.
std::expected<std::unique_ptr<Tray>, std::string> Tray::build(std::string_view status_text,
                                                              std::span<const std::uint8_t> png, Events events) {
    auto impl = std::make_unique<Impl>();
    impl->events = std::move(events);
    impl->status_text = std::string{status_text};

    auto image = decode_png(png);
    if (!image) return std::unexpected(std::move(image.error()));
    impl->image = std::move(*image);
    const auto argb = argb32_network_order(impl->image.get());
    // Wraps the converted bytes as ay, width × height × 4 of them; for example, a 22×22 image
    // gives 1936 bytes.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* pixmap = g_variant_new("(ii@ay)", gdk_pixbuf_get_width(impl->image.get()),
                                     gdk_pixbuf_get_height(impl->image.get()), bytes);
    // One pixmap in the array, sunk and kept in pixmaps so every IconPixmap read returns a new
    // reference to the same value.
    impl->pixmaps = g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1));

    // The shared session connection: the menu library exports on it too, so the item and its menu
    // answer under one unique name.
    GError* raw = nullptr;
    impl->connection = take_ref(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!impl->connection) {
        GErrorPtr error{raw};
        return std::unexpected("no session bus: " + error_text(error.get()));
    }
    // Both parses use built-in XML and pass no error; each node has exactly one interface, read as
    // interfaces[0].
    impl->item_node = g_dbus_node_info_new_for_xml(k_item_xml, nullptr);
    impl->probe_node = g_dbus_node_info_new_for_xml(k_menu_probe_xml, nullptr);
    // impl.get() becomes the user data of every item callback, and the pointer stays the same
    // after ownership moves into Tray.
    impl->item_registration =
        g_dbus_connection_register_object(impl->connection.get(), k_item_path, impl->item_node->interfaces[0],
                                          &Impl::k_vtable, impl.get(), nullptr, &raw);
    if (impl->item_registration == 0) {
        GErrorPtr error{raw};
        return std::unexpected("the tray item cannot be exported: " + error_text(error.get()));
    }
    impl->build_menu();
    // Runs after the item export, so the watch never starts before both objects can be found on
    // the bus.
    impl->watch_when_exported();
    return std::unique_ptr<Tray>{new Tray(std::move(impl))};
}

// Updates the status line in both menus; the GTK label exists only once a status icon has been
// shown.
void Tray::set_status_text(std::string_view text) {
    impl_->status_text = std::string{text};
    dbusmenu_menuitem_property_set(impl_->menu_status, DBUSMENU_MENUITEM_PROP_LABEL, impl_->status_text.c_str());
    if (impl_->gtk_menu_status != nullptr) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(impl_->gtk_menu_status), impl_->status_text.c_str());
    }
}

bool Tray::status_icon_shown() const noexcept { return impl_->shown == Impl::Shown::status_icon; }

}  // namespace korvelant::desktop::detail
