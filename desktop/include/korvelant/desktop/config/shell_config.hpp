#pragma once
// The fixed description of the application handed to the window shell: identity, the one window,
// the content security policy, the embedded panel, the window icon, packaging and permissions.
// Constants only; nothing is read at run time.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvelant/desktop/config/panel_assets.hpp"
#include "korvelant/desktop/config/permissions.hpp"
#include "korvelant/desktop/startup/runtime_config.hpp"

namespace korvelant::desktop {

inline constexpr std::string_view k_product_name = "korvelant";
// One version with the runtime settings': they change together.
inline constexpr std::string_view k_version_text = k_app_version;
inline constexpr std::string_view k_identifier = "local.korvelant.desktop";
inline constexpr std::string_view k_package_name = "korvelant-desktop";
inline constexpr std::string_view k_main_window_label = "main";

// The origin the shell serves the embedded files from ('self' of the policy). The scheme is ours
// alone; the host is fixed.
inline constexpr std::string_view k_app_scheme = "korvelant-app";
inline constexpr std::string_view k_app_host = "localhost";

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;
    bool operator==(const SemVer&) const = default;
};

std::optional<SemVer> parse_semver(std::string_view text);

// A window-label pattern: `*` any run, `?` one character, everything else literal.
class GlobPattern {
public:
    static std::optional<GlobPattern> parse(std::string_view text);
    bool matches(std::string_view label) const;
    const std::string& text() const { return text_; }

private:
    explicit GlobPattern(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowSize {
    double width = 0;
    double height = 0;
};

// Settings the shell does not act on here (other systems' options) stay out of the record.
struct WindowConfig {
    std::string label;
    std::string url;  // application-relative, served from the embedded files
    std::string title;
    WindowSize inner_size;
    WindowSize min_inner_size;
    std::optional<WindowSize> max_inner_size;
    bool center = false;
    bool create = true;
    bool visible = false;
    bool focus = true;
    bool focusable = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool drag_drop = true;
    bool javascript = true;
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool incognito = false;
};

struct Companion {
    std::string_view source;
    std::string_view installed_name;
};

inline constexpr std::array<std::string_view, 5> k_icon_set = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico", "icons/icon.png"};

inline constexpr std::array<Companion, 2> k_companions = {{
    {"binaries/korvelant-network-helper", "korvelant-network-helper"},
    {"binaries/sing-box", "sing-box"},
}};

// The two sources of the shell's call channel in connect-src. The bridge is a message handler,
// which no content security policy governs, so neither names anything the page could fetch:
// neither is registered as a URI scheme.
inline constexpr std::string_view k_ipc_scheme_source = "korvelant-ipc:";
inline constexpr std::string_view k_ipc_origin_source = "korvelant-ipc://localhost";

struct CspDirective {
    std::string_view name;
    std::vector<std::string> sources;
};

// The directives in the order they are written.
std::vector<CspDirective> csp_directives();

// The policy text: directives joined by "; ", nothing at the end.
std::string content_security_policy();


// "'sha256-" + digest + "'".
std::string script_hash_source(std::string_view script_digest);

inline constexpr std::size_t k_window_icon_side = 32;

// The product's icon as 32 x 32 RGBA, rows from the top, fully opaque.
std::span<const unsigned char> window_icon_rgba();

// The tray's own image (64 x 64 PNG); not part of the configuration.
std::span<const unsigned char> tray_icon_png();

struct ShellConfig {
    std::string product_name;
    SemVer version;
    std::string identifier;
    PackageInfo package;
    std::vector<WindowConfig> windows;
    std::string csp;
    std::vector<std::string> script_hashes;      // added to script-src when serving
    std::vector<std::string> inline_hashes_page;  // /index.html has no inline script
    PanelAssetTable assets;
    std::span<const unsigned char> window_icon;
    std::vector<std::string> icon_set;
    std::vector<Companion> companions;
    std::vector<Permission> manifest;
    Capability capability;
    ResolvedPermissions permissions;
};

// The policy as the shell serves it with every answer: the configured text with the script hash
// sources joined to script-src.
std::string served_content_security_policy(const ShellConfig& config);

// Assembles the configuration from constants and the asset table; the same value every run.
// A version or window pattern that does not parse is a broken build: fatal.
ShellConfig generated_context(const PanelAssetTable& assets);

}  // namespace korvelant::desktop
