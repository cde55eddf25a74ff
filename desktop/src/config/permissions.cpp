/*
 * Builds and checks the command permission table. permission_manifest makes one allow and one deny
 * permission for each command, and main_capability names all the allow ones plus the two event
 * permissions. resolve_permissions turns the capability's names into per-command lists of grants.
 * call_allowed then lets a call through when an allow grant matches the calling window or webview
 * and no deny grant does.
 */
#include "korvelant/desktop/config/permissions.hpp"

#include <algorithm>
#include <ranges>

namespace korvelant::desktop {
namespace {

// The shell's own permissions for its event facility, as the capability names them.
constexpr std::string_view k_event_allow_listen = "event:allow-listen";
constexpr std::string_view k_event_allow_unlisten = "event:allow-unlisten";

std::vector<Permission> shell_event_permissions() {
    return {
        {std::string{k_event_allow_listen}, {std::string{k_event_listen_call}}, {}},
        {std::string{k_event_allow_unlisten}, {std::string{k_event_unlisten_call}}, {}},
    };
}

bool grant_matches(const Grant& grant, std::string_view window_label, std::string_view webview_label,
                   bool local_page) {
    // A local-only grant never matches a page that is not local, whatever its labels.
    if (grant.local && !local_page) return false;
    auto matches = [](std::string_view label) {
        // Each label in a grant is a glob pattern tested against the caller's label.
        return [label](const std::string& pattern) { return glob_match(pattern, label); };
    };
    return std::ranges::any_of(grant.windows, matches(window_label)) ||
           std::ranges::any_of(grant.webviews, matches(webview_label));
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative match with one backtrack point for the last '*'.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // On a mismatch after a star, the match retries with the star taking one more text
            // character: for pattern a*c and text abbc, the star first takes nothing, then b, then
            // bb, and then c matches.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars were skipped above, so ab* matches ab; any other leftover pattern character
    // fails the match.
    return p == pattern.size();
}

std::string permission_identifier(std::string_view prefix, std::string_view command) {
    std::string identifier{prefix};
    identifier += '-';
    // Underscores become hyphens: prefix allow and command check_connection give
    // allow-check-connection.
    for (char c : command) identifier += c == '_' ? '-' : c;
    return identifier;
}

std::vector<Permission> permission_manifest() {
    std::vector<Permission> manifest;
    manifest.reserve(2 * k_command_names.size());
    for (std::string_view command : k_command_names) {
        manifest.push_back({permission_identifier("allow", command), {std::string{command}}, {}});
        manifest.push_back({permission_identifier("deny", command), {}, {std::string{command}}});
    }
    return manifest;
}

Capability main_capability() {
    Capability capability{.identifier = "main-window", .windows = {"main"}, .local_only = true, .permissions = {}};
    for (std::string_view command : k_command_names) capability.permissions.push_back(permission_identifier("allow", command));
    capability.permissions.emplace_back(k_event_allow_listen);
    capability.permissions.emplace_back(k_event_allow_unlisten);
    return capability;
}

ResolvedPermissions resolve_permissions(const std::vector<Permission>& manifest, const Capability& capability) {
    std::vector<Permission> known = shell_event_permissions();
    known.insert(known.end(), manifest.begin(), manifest.end());
    // Every resolved permission gets this same grant, built from the capability's local flag and
    // window patterns; the webview list stays empty, so only window labels can match.
    const Grant grant{.local = capability.local_only, .windows = capability.windows, .webviews = {}, .scope = {}};
    ResolvedPermissions resolved;
    for (const std::string& name : capability.permissions) {
        auto permission = std::ranges::find(known, name, &Permission::identifier);
        // A name with no known permission is skipped without an error.
        if (permission == known.end()) continue;
        for (const std::string& command : permission->allowed_commands) resolved.allowed[command].push_back(grant);
        for (const std::string& command : permission->denied_commands) resolved.denied[command].push_back(grant);
    }
    return resolved;
}

bool call_allowed(const ResolvedPermissions& table, std::string_view name, std::string_view window_label,
                  std::string_view webview_label, bool local_page) {
    auto applies = [&](const auto& map) {
        auto entry = map.find(name);
        return entry != map.end() && std::ranges::any_of(entry->second, [&](const Grant& grant) {
                   return grant_matches(grant, window_label, webview_label, local_page);
               });
    };
    // A matching deny outweighs any allow, and a command with no allow entry is refused.
    return applies(table.allowed) && !applies(table.denied);
}

}  // namespace korvelant::desktop
