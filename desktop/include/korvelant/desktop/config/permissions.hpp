#pragma once
// Which calls a page may make through the shell's script bridge: the program's manifest (one
// allow and one deny permission per command), the capability of window `main`, and the table
// the shell consults at every call, resolved from the two.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelant::desktop {

inline constexpr std::array<std::string_view, 17> k_command_names = {
    "acknowledge_relaunch_notice", "cancel_pairing",   "check_compatibility",     "check_connection",
    "configure_discord",           "frontend_ready",   "get_diagnostics",         "get_snapshot",
    "open_portal_url",             "poll_pairing",     "quit_app",                "restore_direct_and_quit",
    "set_automatic",               "set_start_at_login", "sign_out",              "start_pairing",
    "status",
};

// The shell's own calls for subscribing to an event and dropping the subscription.
inline constexpr std::string_view k_event_listen_call = "event.listen";
inline constexpr std::string_view k_event_unlisten_call = "event.unlisten";

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
};

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;  // glob patterns
    bool local_only = true;            // pages served from the embedded files only
    std::vector<std::string> permissions;
};

struct Grant {
    bool local = true;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<std::string> scope;
    bool operator==(const Grant&) const = default;
};

struct ResolvedPermissions {
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;
    std::map<std::string, std::vector<Grant>, std::less<>> denied;
};

// A window-label pattern against a label: '*' matches any run of characters, '?' one character,
// everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

// "allow-" or "deny-" and the command name with hyphens for underscores.
std::string permission_identifier(std::string_view prefix, std::string_view command);

// The 34 permissions of the program's own manifest, allow and deny per command.
std::vector<Permission> permission_manifest();

// The grants of window `main`: the 17 allow permissions and the shell's listen and unlisten.
Capability main_capability();

// Every command in the allowed list of a permission the capability names gets one grant with the
// capability's context and windows; the shell's two event calls likewise.
ResolvedPermissions resolve_permissions(const std::vector<Permission>& manifest, const Capability& capability);

// The shell's check: allowed exactly when a grant for the name is local, the page is local and a
// window pattern matches the window label (or a web-view pattern the web view's), and no denial.
bool call_allowed(const ResolvedPermissions& table, std::string_view name, std::string_view window_label,
                  std::string_view webview_label, bool local_page);

}  // namespace korvelant::desktop
