/*
 * Assembles the shell configuration. It checks the application version as semantic versioning and
 * the main window label as a glob pattern, and aborts through core::fatal if either fails. It
 * writes the content security policy from a directive list and fills the permission table from the
 * main window's capability. served_content_security_policy later adds the stored script hashes to
 * script-src, and the window icon is an embedded RGBA table whose size is checked at compile time.
 */
#include "korvelant/desktop/config/shell_config.hpp"

#include <charconv>

#include "korvelant/core/fatal.hpp"

namespace korvelant::desktop {
namespace {

#include "window_icon_rgba.inc"
constexpr auto& k_window_icon = k_embedded_bytes;
// Fails the build unless the table holds exactly side by side pixels of four bytes each.
static_assert(sizeof k_window_icon == k_window_icon_side * k_window_icon_side * 4);

bool is_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> numeric_part(std::string_view text) {
    // Leading zeros are rejected, so 01 fails while 0 and 10 pass.
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports out of range for values above 2^64-1, and those fail here.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool valid_identifiers(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        // Every part between dots must be non-empty ASCII letters, digits or hyphens, so 1..2 and
        // a trailing dot fail.
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") !=
                                std::string_view::npos) {
            return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    // Build metadata is split off first and pre-release second, so 1.2.3-rc.1+b.5 gives build b.5,
    // pre-release rc.1 and core 1.2.3, and a hyphen inside the build part stays there.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string{text.substr(plus + 1)};
        if (!valid_identifiers(version.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto minus = text.find('-'); minus != std::string_view::npos) {
        version.pre_release = std::string{text.substr(minus + 1)};
        if (!valid_identifiers(version.pre_release)) return std::nullopt;
        text = text.substr(0, minus);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto value = numeric_part(text.substr(0, dot));
        if (!value) return std::nullopt;
        *parts[i] = *value;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return version;
}

std::optional<GlobPattern> GlobPattern::parse(std::string_view text) {
    // Brackets and escapes are not part of our pattern language; a pattern that holds them was
    // meant for another matcher.
    if (text.empty() || text.find_first_of("[]{}\\") != std::string_view::npos) return std::nullopt;
    return GlobPattern{std::string{text}};
}

bool GlobPattern::matches(std::string_view label) const {
    return glob_match(text_, label);
}

std::vector<CspDirective> csp_directives() {
    return {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'"}},
        {"img-src", {"'self'", "data:"}},
        {"font-src", {"'self'"}},
        {"connect-src", {std::string{k_ipc_scheme_source}, std::string{k_ipc_origin_source}}},
        {"object-src", {"'none'"}},
        {"base-uri", {"'none'"}},
        {"frame-src", {"'none'"}},
        {"form-action", {"'none'"}},
    };
}

namespace {

std::string write_policy(const std::vector<CspDirective>& directives) {
    std::string policy;
    for (const CspDirective& directive : directives) {
        // Directives are joined by a semicolon and space, and each source follows its directive
        // after one space, as in img-src 'self' data:.
        if (!policy.empty()) policy += "; ";
        policy += directive.name;
        for (const std::string& source : directive.sources) {
            policy += ' ';
            policy += source;
        }
    }
    return policy;
}

}  // namespace

std::string content_security_policy() {
    return write_policy(csp_directives());
}

// The digest is wrapped as given, with the quotes included, which is the CSP form for a script
// hash.
std::string script_hash_source(std::string_view script_digest) {
    return "'sha256-" + std::string{script_digest} + "'";
}

std::string served_content_security_policy(const ShellConfig& config) {
    // Directives are separated by "; "; the hashes join the sources of script-src.
    std::string_view rest = config.csp;
    std::string policy;
    while (!rest.empty()) {
        const auto end = rest.find("; ");
        const auto directive = rest.substr(0, end);
        if (!policy.empty()) policy += "; ";
        policy += directive;
        // Matches the script-src name alone or followed by sources, but not a longer name such as
        // script-src-elem.
        if (directive == "script-src" || directive.starts_with("script-src ")) {
            for (const std::string& hash : config.script_hashes) policy += ' ' + hash;
        }
        // Skips the two-character separator; when no separator remains, the last directive has
        // been written and the loop ends.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    }
    return policy;
}

std::span<const unsigned char> window_icon_rgba() {
    return k_window_icon;
}

ShellConfig generated_context(const PanelAssetTable& assets) {
    auto version = parse_semver(k_version_text);
    // Aborts the program at start if the built-in version text or window label does not parse.
    if (!version) core::fatal("invalid application version: " + std::string{k_version_text});
    auto window_pattern = GlobPattern::parse(k_main_window_label);
    if (!window_pattern) core::fatal("invalid window pattern: " + std::string{k_main_window_label});

    WindowConfig main_window;
    main_window.label = std::string{k_main_window_label};
    main_window.url = "index.html";
    main_window.title = "korvelant";
    main_window.inner_size = {420.0, 620.0};
    main_window.min_inner_size = {360.0, 460.0};
    Capability capability = main_capability();
    // The capability's window list is replaced by the parsed pattern's text before resolving, so
    // the grants follow the label used here.
    capability.windows = {window_pattern->text()};
    auto manifest = permission_manifest();
    auto permissions = resolve_permissions(manifest, capability);

    return ShellConfig{
        .product_name = std::string{k_product_name},
        .version = *version,
        .identifier = std::string{k_identifier},
        .package = {std::string{k_product_name}, *version, "", "", std::string{k_package_name}},
        .windows = {std::move(main_window)},
        .csp = content_security_policy(),
        .script_hashes = {script_hash_source(assets.script_digest)},
        .inline_hashes_page = {},
        .assets = assets,
        .window_icon = window_icon_rgba(),
        .icon_set = {k_icon_set.begin(), k_icon_set.end()},
        .companions = {k_companions.begin(), k_companions.end()},
        .manifest = std::move(manifest),
        .capability = std::move(capability),
        .permissions = std::move(permissions),
    };
}

}  // namespace korvelant::desktop
