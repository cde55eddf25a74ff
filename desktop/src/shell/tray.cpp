#include "detail/tray.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "detail/gobject.hpp"
#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/unique_fd.hpp"
#include "korvelant/core/uuid.hpp"
#include "korvelant/desktop/app/setup.hpp"

namespace korvelant::desktop::detail {

namespace {

std::string system_error_text(std::string_view what, const std::filesystem::path& path, int error) {
    return std::string{what} + " " + path.string() + ": " + std::generic_category().message(error);
}

// The folder's descriptor once it is a directory of ours that nobody else may enter.
std::expected<core::UniqueFd, std::string> open_private_folder(const std::filesystem::path& folder) {
    core::UniqueFd dir{::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!dir) return std::unexpected(system_error_text("could not open", folder, errno));
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) return std::unexpected(system_error_text("could not inspect", folder, errno));
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        return std::unexpected(folder.string() + " is not a private folder of this user");
    }
    return dir;
}

// The functions of the indicator library this program calls, looked up by name.
struct IndicatorLibrary {
    decltype(&app_indicator_new) create = nullptr;
    decltype(&app_indicator_set_status) set_status = nullptr;
    decltype(&app_indicator_set_menu) set_menu = nullptr;
    decltype(&app_indicator_set_title) set_title = nullptr;
};

template <class F>
bool find_symbol(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(handle, name));
    return out != nullptr;
}

std::expected<IndicatorLibrary, std::string> load_indicator_library(const std::string& name) {
    // Kept loaded for the rest of the run: the indicator lives as long as the program.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return std::unexpected("could not load " + name + ": " + (why != nullptr ? why : "unknown error"));
    }
    IndicatorLibrary library;
    const bool found = find_symbol(handle, "app_indicator_new", library.create) &&
                       find_symbol(handle, "app_indicator_set_status", library.set_status) &&
                       find_symbol(handle, "app_indicator_set_menu", library.set_menu) &&
                       find_symbol(handle, "app_indicator_set_title", library.set_title);
    if (!found) return std::unexpected(name + " lacks a function the tray needs");
    return library;
}

// Decodes the image to be sure it is one before the indicator is handed its file.
std::expected<void, std::string> check_image(std::span<const std::uint8_t> png) {
    auto loader = take_ref(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return std::unexpected(std::string{"no PNG decoder"});
    GError* raw = nullptr;
    const bool decoded = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw) &&
                         gdk_pixbuf_loader_close(loader.get(), &raw);
    GErrorPtr error{raw};
    if (!decoded) return std::unexpected("the tray image cannot be decoded: " + error_text(error.get()));
    if (gdk_pixbuf_loader_get_pixbuf(loader.get()) == nullptr)
        return std::unexpected(std::string{"the tray image is empty"});
    return {};
}

}  // namespace

// --- TrayIconFile ------------------------------------------------------------------------------------

std::expected<TrayIconFile, std::string> TrayIconFile::write(std::span<const std::uint8_t> png) {
    std::filesystem::path folder;
    std::filesystem::path own_folder;
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir != nullptr && runtime_dir[0] == '/') {
        folder = std::filesystem::path{runtime_dir} / "korvelant";
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(system_error_text("could not create", folder, errno));
        }
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string{tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp"} + "/korvelant-tray-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected(system_error_text("could not create", pattern, errno));
        folder = own_folder = pattern;
    }
    auto dir = open_private_folder(folder);
    if (!dir) {
        if (!own_folder.empty()) ::rmdir(own_folder.c_str());
        return std::unexpected(std::move(dir.error()));
    }
    const std::string name = "tray-" + core::Uuid::make_v4().to_string() + ".png";
    TrayIconFile file{folder / name, own_folder};
    core::UniqueFd out{::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!out) return std::unexpected(system_error_text("could not create", file.path(), errno));
    if (auto written = core::write_all(out.get(), png); !written) {
        return std::unexpected(system_error_text("could not write", file.path(), written.error()));
    }
    if (::fchmod(out.get(), 0600) != 0)
        return std::unexpected(system_error_text("could not protect", file.path(), errno));
    return file;
}

TrayIconFile::TrayIconFile(TrayIconFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), own_folder_(std::exchange(other.own_folder_, {})) {}

TrayIconFile::~TrayIconFile() { remove(); }

void TrayIconFile::remove() noexcept {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!own_folder_.empty()) ::rmdir(own_folder_.c_str());
    path_.clear();
    own_folder_.clear();
}

// --- Tray --------------------------------------------------------------------------------------------

std::expected<std::unique_ptr<Tray>, std::string> Tray::build(const std::string& library_name,
                                                              std::string_view status_text,
                                                              std::span<const std::uint8_t> png, OnItem on_item) {
    auto library = load_indicator_library(library_name);
    if (!library) return std::unexpected(std::move(library.error()));

    // Plain labels: no mnemonics, no accelerators.
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    const std::string status{status_text};
    GtkWidget* status_item = gtk_menu_item_new_with_label(status.c_str());
    gtk_widget_set_sensitive(status_item, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), status_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    struct Entry {
        std::string_view id;
        std::string_view label;
    };
    constexpr std::array<Entry, 3> entries{{
        {k_tray_open_item, k_tray_open_label},
        {k_tray_check_item, k_tray_check_label},
        {k_tray_quit_item, k_tray_quit_label},
    }};
    std::array<GtkWidget*, 3> items{};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i == 2) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        items[i] = gtk_menu_item_new_with_label(std::string{entries[i].label}.c_str());
        g_object_set_data_full(G_OBJECT(items[i]), "korvelant-item", g_strdup(std::string{entries[i].id}.c_str()),
                               g_free);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), items[i]);
    }
    gtk_widget_show_all(menu);

    auto unref_menu = [menu] {
        gtk_widget_destroy(menu);
        g_object_unref(menu);
    };
    if (auto checked = check_image(png); !checked) {
        unref_menu();
        return std::unexpected(std::move(checked.error()));
    }
    auto icon = TrayIconFile::write(png);
    if (!icon) {
        unref_menu();
        return std::unexpected(std::move(icon.error()));
    }

    std::unique_ptr<Tray> tray{new Tray(menu, status_item, std::move(*icon), std::move(on_item))};
    for (GtkWidget* item : items) g_signal_connect(item, "activate", G_CALLBACK(&Tray::on_activate), tray.get());
    AppIndicator* indicator = library->create(std::string{k_tray_icon_id}.c_str(), tray->icon_.path().c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) return std::unexpected(std::string{"the tray indicator could not be created"});
    tray->indicator_ = G_OBJECT(indicator);
    library->set_title(indicator, std::string{k_tray_tooltip}.c_str());
    library->set_menu(indicator, GTK_MENU(menu));
    library->set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

Tray::~Tray() {
    if (indicator_ != nullptr) g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
}

void Tray::on_activate(GtkMenuItem* item, gpointer self) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "korvelant-item"));
    if (id != nullptr) static_cast<Tray*>(self)->on_item_(id);
}

void Tray::set_status_text(std::string_view text) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), std::string{text}.c_str());
}

void Tray::remove_icon_file() noexcept { icon_.remove(); }

}  // namespace korvelant::desktop::detail
