#pragma once

// The fixed description of the application that the window shell is built from: identity, the one
// window, the content security policy, the embedded panel files, the window icon and the resolved
// permission table. Every value is a constant of the build; `generated_context` assembles it once.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvelant::desktop {

inline constexpr std::string_view k_product_name = "korvelant";
inline constexpr std::string_view k_application_id = "local.korvelant.desktop";
inline constexpr std::string_view k_main_window = "main";

// The origin the shell serves the embedded files from. The scheme is ours alone; the host is fixed.
inline constexpr std::string_view k_app_scheme = "korvelant-app";
inline constexpr std::string_view k_app_host = "localhost";

struct WindowConfig {
    std::string label;
    std::string start_path;  // served from the embedded files, e.g. "/index.html"
    std::string title;
    int width = 0;  // logical pixels
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool visible_at_start = false;
};

// One embedded file: its absolute path as the web view asks for it, and the file as one brotli stream.
struct EmbeddedAsset {
    std::string key;
    std::vector<std::uint8_t> brotli;
};

// One grant of a call: pages of the application's own origin only (`local`), in windows whose label
// matches one of `windows` (glob patterns: '*' any run of characters, '?' one character).
struct CallGrant {
    bool local = true;
    std::vector<std::string> windows;
};

struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowConfig window;
    // The policy as written, without the script digest.
    std::string content_security_policy;
    // The digest of the panel script as a CSP hash source ('sha256-…'), added to script-src when
    // the shell serves a page; none when the page carries no script.
    std::optional<std::string> script_hash;
    std::vector<EmbeddedAsset> assets;
    // The window icon: 32 × 32 pixels, 8-bit RGBA, rows from the top.
    std::vector<std::uint8_t> window_icon_rgba;
    // Every call a page may make, by name, with its grants. A name that is missing is refused.
    std::map<std::string, std::vector<CallGrant>, std::less<>> permissions;
};

inline constexpr int k_window_icon_size = 32;

// The shell's own calls for the event facility: a page subscribes to and drops events by them.
inline constexpr std::string_view k_listen_call = "event.listen";
inline constexpr std::string_view k_unlisten_call = "event.unlisten";

// The configuration of korvelant-desktop. Pure: no input, no output, the same value on every run.
ShellConfig generated_context();

// The tray's image, kept apart from the configuration: a 64 × 64 RGBA PNG.
std::span<const std::uint8_t> tray_icon_png() noexcept;

}  // namespace korvelant::desktop
