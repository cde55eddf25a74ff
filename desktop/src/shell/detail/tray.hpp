#pragma once

// The tray icon through the desktop's indicator library, loaded at run time: without the library the
// program still starts, with its window only.

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvelant::desktop::detail {

// The tray's image as a file: the indicator wants a path. Private to this start of the program and
// removed when it ends.
class TrayIconFile {
public:
    // Writes the PNG into `$XDG_RUNTIME_DIR/korvelant/` (0700) or, without that variable, into a
    // fresh private folder under the temporary directory.
    static std::expected<TrayIconFile, std::string> write(std::span<const std::uint8_t> png);
    TrayIconFile(TrayIconFile&& other) noexcept;
    TrayIconFile& operator=(TrayIconFile&&) = delete;
    ~TrayIconFile();

    const std::filesystem::path& path() const noexcept { return path_; }
    void remove() noexcept;

private:
    TrayIconFile(std::filesystem::path path, std::filesystem::path own_folder)
        : path_(std::move(path)), own_folder_(std::move(own_folder)) {}
    std::filesystem::path path_;
    std::filesystem::path own_folder_;  // removed too when this start made it
};

class Tray {
public:
    using OnItem = std::function<void(std::string_view item_id)>;

    // Builds the menu, checks the image, writes its file and registers the indicator. The error
    // names the step that failed.
    static std::expected<std::unique_ptr<Tray>, std::string> build(const std::string& library,
                                                                   std::string_view status_text,
                                                                   std::span<const std::uint8_t> png, OnItem on_item);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    void set_status_text(std::string_view text);
    void remove_icon_file() noexcept;

private:
    Tray(GtkWidget* menu, GtkWidget* status_item, TrayIconFile icon, OnItem on_item)
        : menu_(menu), status_item_(status_item), icon_(std::move(icon)), on_item_(std::move(on_item)) {}
    static void on_activate(GtkMenuItem* item, gpointer self);

    GtkWidget* menu_;         // owned: a floating reference sunk at build
    GtkWidget* status_item_;  // owned by the menu
    GObject* indicator_ = nullptr;
    TrayIconFile icon_;
    OnItem on_item_;
};

}  // namespace korvelant::desktop::detail
