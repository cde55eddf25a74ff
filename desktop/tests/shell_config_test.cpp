/*
 * Checks the generated desktop shell configuration against fixed expectations: the permission
 * manifest and the resolved permission table, the identity, window and packaging fields, the
 * served content security policy, the compressed panel assets and the icons. Most tests build the
 * configuration with generated_context over panel_asset_table, so one asset table feeds both the
 * asset checks and the policy's script hash. Two local helpers decompress an asset by key and
 * compute the base64 SHA-256 text that ties the table's script digest to the served script.
 */
#include "korvelant/desktop/config/shell_config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <ranges>
#include <regex>
#include <set>
#include <string>

namespace korvelant::desktop {
namespace {

// Records a failure for a missing key or an undecodable stream but still returns an empty string,
// so the calling test goes on and reports every later mismatch instead of stopping here.
std::string decompressed(const PanelAssetTable& table, std::string_view key) {
    const PanelAsset* asset = find_panel_asset(table, key);
    EXPECT_NE(asset, nullptr) << key;
    if (asset == nullptr) return {};
    auto text = decompress_brotli(asset->brotli);
    EXPECT_TRUE(text.has_value()) << key;
    return text.value_or(std::string{});
}

std::string sha256_base64(std::string_view data) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    // A 32-byte digest encodes to 11 groups of four characters, 44 in all with padding;
    // EVP_EncodeBlock also writes a terminating NUL, hence 45 bytes, and the returned string
    // leaves that NUL out.
    unsigned char encoded[45];
    EVP_EncodeBlock(encoded, digest, 32);
    return {reinterpret_cast<const char*>(encoded), 44};
}

TEST(Permissions, ManifestHoldsAllowAndDenyForEachOfTheSeventeenCommands) {
    auto manifest = permission_manifest();
    // Seventeen commands with one allow and one deny permission each give 34 entries.
    ASSERT_EQ(manifest.size(), 34u);
    std::set<std::string> identifiers;
    for (const Permission& p : manifest) {
        identifiers.insert(p.identifier);
        const bool allow = p.identifier.starts_with("allow-");
        // An allow- identifier must name exactly one allowed command and no denied one; every
        // other identifier must do the reverse.
        EXPECT_EQ(p.allowed_commands.size(), allow ? 1u : 0u) << p.identifier;
        EXPECT_EQ(p.denied_commands.size(), allow ? 0u : 1u) << p.identifier;
    }
    // Counting distinct identifiers rules out duplicates that would still add up to 34 entries.
    EXPECT_EQ(identifiers.size(), 34u);
    for (auto id : {"allow-acknowledge-relaunch-notice", "deny-acknowledge-relaunch-notice", "allow-restore-direct-and-quit",
                    "deny-set-automatic", "allow-status", "deny-get-snapshot"}) {
        EXPECT_TRUE(identifiers.contains(id)) << id;
    }
}

TEST(Permissions, ResolvedTableHasNineteenNamesInOrderEachWithOneLocalMainGrant) {
    auto config = generated_context(panel_asset_table());
    const auto& table = config.permissions;
    std::vector<std::string> names;
    // Names are collected in the table's iteration order, so the comparison below checks order as
    // well as membership.
    for (const auto& [name, grants] : table.allowed) {
        names.push_back(name);
        ASSERT_EQ(grants.size(), 1u) << name;
        // Each name carries a single grant limited to local content in the window labelled main,
        // with no webview or scope restriction.
        EXPECT_EQ(grants[0], (Grant{.local = true, .windows = {"main"}, .webviews = {}, .scope = {}})) << name;
    }
    // In the order of their names, the shell's two event calls among them.
    const std::vector<std::string> expected = {
        "acknowledge_relaunch_notice", "cancel_pairing", "check_compatibility", "check_connection", "configure_discord",
        "event.listen", "event.unlisten", "frontend_ready", "get_diagnostics", "get_snapshot", "open_portal_url",
        "poll_pairing", "quit_app", "restore_direct_and_quit", "set_automatic", "set_start_at_login", "sign_out",
        "start_pairing", "status"};
    EXPECT_EQ(names, expected);
    // With no deny entries, a call is refused only by its name being absent from the allowed map.
    EXPECT_TRUE(table.denied.empty());
}

TEST(Permissions, CheckAllowsOnlyTheNineteenFromLocalMain) {
    auto table = generated_context(panel_asset_table()).permissions;
    struct Case {
        std::string_view name, window;
        bool local, allowed;
    } cases[] = {
        {"get_snapshot", "main", true, true},
        {"set_automatic", "main", true, true},
        {k_event_listen_call, "main", true, true},
        {"get_snapshot", "main", false, false},
        {"get_snapshot", "other", true, false},
        {"get_snapshot", "mainx", true, false},
        {"event_emit", "main", true, false},
        {"window_hide", "main", true, false},
        {"autostart_enable", "main", true, false},
        {"Status", "main", true, false},
        {"", "main", true, false},
    };
    // Matching is exact and case-sensitive on name and window: mainx, Status and the empty name
    // fail, a non-local caller fails even from main, and names outside the nineteen such as
    // event_emit are refused.
    for (const Case& c : cases) EXPECT_EQ(call_allowed(table, c.name, c.window, "main", c.local), c.allowed) << c.name;
}

TEST(ShellConfig, IdentityWindowAndPackaging) {
    auto config = generated_context(panel_asset_table());
    EXPECT_EQ(config.product_name, "korvelant");
    EXPECT_EQ(config.identifier, "local.korvelant.desktop");
    EXPECT_EQ(config.version, (SemVer{0, 1, 3, "", ""}));
    EXPECT_EQ(config.package.package_name, "korvelant-desktop");
    EXPECT_EQ(config.package.authors, "");
    ASSERT_EQ(config.windows.size(), 1u);
    const WindowConfig& w = config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "korvelant");
    EXPECT_EQ(w.inner_size.width, 420.0);
    EXPECT_EQ(w.inner_size.height, 620.0);
    EXPECT_EQ(w.min_inner_size.width, 360.0);
    EXPECT_EQ(w.min_inner_size.height, 460.0);
    EXPECT_FALSE(w.max_inner_size.has_value());
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.decorations && w.resizable && w.maximizable && w.focus && w.javascript);
    EXPECT_FALSE(w.zoom_hotkeys || w.browser_extensions || w.incognito || w.transparent || w.center);
    EXPECT_EQ(config.icon_set, (std::vector<std::string>{k_icon_set.begin(), k_icon_set.end()}));
    ASSERT_EQ(config.companions.size(), 2u);
    EXPECT_EQ(config.companions[1].installed_name, "sing-box");
    EXPECT_TRUE(config.inline_hashes_page.empty());
}

TEST(ShellConfig, SemverAndGlobParsing) {
    EXPECT_EQ(parse_semver("1.2.3-rc.1+build.5"), (SemVer{1, 2, 3, "rc.1", "build.5"}));
    // Each bad text breaks one rule: too few or too many parts, a leading zero, a non-numeric
    // part, an empty pre-release or build after its marker, an empty part, or a leading sign.
    for (auto bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1..3", "-1.2.3"}) {
        EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
    }
    auto main = GlobPattern::parse("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->matches("main"));
    EXPECT_FALSE(main->matches("main2"));
    // An asterisk matches a run of characters and a question mark exactly one; parse gives an
    // empty result for bracket classes and for the empty pattern.
    EXPECT_TRUE(GlobPattern::parse("ma*")->matches("mainly"));
    EXPECT_TRUE(GlobPattern::parse("m?in")->matches("main"));
    EXPECT_FALSE(GlobPattern::parse("[m]ain"));
    EXPECT_FALSE(GlobPattern::parse(""));
}

TEST(ShellConfig, PolicyTextForAKnownDigest) {
    const std::string digest = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
    ShellConfig config = generated_context(panel_asset_table());
    // Setting script_hashes by hand lets the whole policy be spelled out: the hash source lands in
    // script-src right after 'self'.
    config.script_hashes = {script_hash_source(digest)};
    EXPECT_EQ(served_content_security_policy(config),
              "default-src 'self'; script-src 'self' 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='; "
              "style-src 'self'; img-src 'self' data:; font-src 'self'; "
              "connect-src korvelant-ipc: korvelant-ipc://localhost; object-src 'none'; base-uri 'none'; "
              "frame-src 'none'; form-action 'none'");
    // The quoted source is the 8 characters of 'sha256- plus the 44-character digest plus the
    // closing quote, 53 in all.
    EXPECT_EQ(script_hash_source(digest).size(), 53u);
    // Without script hashes script-src holds only 'self'; the connect-src sources between the two
    // checked ends are not checked here.
    EXPECT_TRUE(content_security_policy().starts_with(
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src"));
    EXPECT_TRUE(content_security_policy().ends_with("object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'"));
}

TEST(PanelAssets, CrossReferencesAgreeAndTheDigestIsOfTheServedScript) {
    auto table = panel_asset_table();
    ASSERT_EQ(table.entries.size(), 8u);
    EXPECT_EQ(std::ranges::count_if(table.entries, [](const PanelAsset& a) { return a.key.ends_with(".woff2"); }), 3);
    // Every asset but the page needs a hashed name: a lowercase stem, a dash, eight URL-safe
    // base64 characters and one of four extensions, e.g. /assets/app-AbCd12_-.js.
    const std::regex hashed{R"(/assets/[a-z0-9-]+-[A-Za-z0-9_-]{8}\.(js|css|woff2|svg))"};
    std::string script_key, css_key;
    for (const PanelAsset& asset : table.entries) {
        if (asset.key == "/index.html") continue;
        EXPECT_TRUE(std::regex_match(std::string{asset.key}, hashed)) << asset.key;
        if (asset.key.ends_with(".js")) script_key = asset.key;
        if (asset.key.ends_with(".css")) css_key = asset.key;
    }
    const std::string page = decompressed(table, "/index.html");
    // The page must load the script and stylesheet by their hashed keys.
    EXPECT_NE(page.find("src=\"" + script_key + "\""), std::string::npos);
    EXPECT_NE(page.find("href=\"" + css_key + "\""), std::string::npos);
    EXPECT_NE(page.find("Verificando estado…"), std::string::npos);
    const std::string script = decompressed(table, script_key);
    const std::string css = decompressed(table, css_key);
    for (const PanelAsset& asset : table.entries) {
        // Images are looked up in the script and fonts in the stylesheet; other entries get a
        // referrer but are not checked.
        const std::string& referrer = asset.key.ends_with(".svg") ? script : css;
        if (asset.key.ends_with(".svg") || asset.key.ends_with(".woff2")) {
            EXPECT_NE(referrer.find(std::string{asset.key}), std::string::npos) << asset.key;
        }
    }
    // The digest must be that of the decompressed script, the bytes the webview runs, not of the
    // compressed stream.
    EXPECT_EQ(table.script_digest, sha256_base64(script));
    EXPECT_EQ(find_panel_asset(table, "/missing"), nullptr);
}

TEST(PanelAssets, DamagedOrTrailingStreamsAreRefused) {
    const PanelAsset* page = find_panel_asset(panel_asset_table(), "/index.html");
    ASSERT_NE(page, nullptr);
    // Dropping the last four bytes leaves an unfinished stream, and one zero byte after a complete
    // stream is trailing data; both must give no value rather than partial text.
    std::vector<unsigned char> cut(page->brotli.begin(), page->brotli.end() - 4);
    EXPECT_FALSE(decompress_brotli(cut).has_value());
    std::vector<unsigned char> trailing(page->brotli.begin(), page->brotli.end());
    trailing.push_back(0);
    EXPECT_FALSE(decompress_brotli(trailing).has_value());
}

TEST(Icons, WindowIconIsFullyOpaque32By32) {
    auto icon = window_icon_rgba();
    // 32 by 32 pixels at four bytes each is 4096 bytes; the loop reads every fourth byte from
    // index 3, the alpha channel.
    ASSERT_EQ(icon.size(), 4096u);
    for (std::size_t i = 3; i < icon.size(); i += 4) ASSERT_EQ(icon[i], 255) << "pixel " << i / 4;
    auto tray = tray_icon_png();
    ASSERT_GT(tray.size(), 8u);
    // The second byte of the PNG signature is 'P'.
    EXPECT_EQ(tray[1], 'P');
}

}  // namespace
}  // namespace korvelant::desktop
