#pragma once

// The tray: a StatusNotifierItem of our own on the session bus, with its menu served through
// libdbusmenu-glib, registered with the desktop's StatusNotifierWatcher whenever one is present. While
// none is, and the X11 display has a system tray, a GtkStatusIcon shows the same image and menu. At
// most one of the two shows at any time.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvelant::desktop::detail {

// The pixbuf's pixels as the item's pixmaps carry them: ARGB32, each pixel's bytes A, R, G, B (network
// byte order), rows packed without the pixbuf's padding. An image without alpha reads as opaque.
std::vector<std::uint8_t> argb32_network_order(GdkPixbuf* pixbuf);

class Tray {
public:
    struct Events {
        std::function<void(std::string_view item_id)> item;  // a chosen menu row, by its id
        std::function<void()> activate;                      // a left click (released)
    };

    // Decodes the image, exports the item and its menu on the session bus and starts watching for a
    // StatusNotifierWatcher. Fails without a session bus, on an undecodable image or when the item
    // cannot be exported. GUI thread.
    static std::expected<std::unique_ptr<Tray>, std::string> build(std::string_view status_text,
                                                                   std::span<const std::uint8_t> png, Events events);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The status row of both menus. GUI thread.
    void set_status_text(std::string_view text);
    // Whether the GtkStatusIcon stands in for the item right now.
    bool status_icon_shown() const noexcept;

    struct Impl;

private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvelant::desktop::detail
