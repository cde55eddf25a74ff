/*
 * Tests for the engine manifest reader and the two lookups built on it. parse_manifest turns JSON
 * text into a version plus a map of engine entries keyed by target name, and
 * desktop_engine_artifact and helper_engine_artifact then pick and check the Linux entry of a
 * parsed manifest. The embedded document is pinned by size, content and per-target digests. Small
 * builders assemble synthetic manifests to probe which shapes the reader accepts and which entries
 * each lookup accepts. Every lookup case first has to parse, so reader rules and lookup rules are
 * tested apart.
 */
#include <gtest/gtest.h>

#include <string>

#include "korvelant/protocol/manifest.hpp"

namespace korvelant::protocol {
namespace {

// Sixty-four '0' characters have the length and lower-case hex form that the lookups demand of a
// digest, so entries built from it can pass them.
const std::string k_zero(64, '0');

// Builds one artifact object with the URL and archive entry the desktop lookup expects. `extra` is
// pasted just before the closing brace, so it must begin with a comma. An empty `binary` falls
// back to k_zero for binary_sha256.
std::string artifact_json(std::string_view extra = "", std::string_view binary = "") {
    return R"({"url":"https://github.com/SagerNet/sing-box/releases/download/v1.14.4/sing-box-1.14.4-linux-amd64.tar.gz",)"
           R"("archive_sha256":")" + k_zero + R"(","binary_sha256":")" +
           std::string{binary.empty() ? std::string_view{k_zero} : binary} +
           R"(","archive_entry":"sing-box-1.14.4-linux-amd64/sing-box")" + std::string{extra} + "}";
}

// Wraps `engines` (comma-separated "target":object pairs) in a manifest whose version is "1.14.4".
// `extra` lands right after the version, so it must start with a comma; it can add top-level keys
// or repeat existing ones.
std::string manifest_json(std::string_view engines, std::string_view extra = "") {
    return R"({"version":"1.14.4")" + std::string{extra} + R"(,"engines":{)" + std::string{engines} + "}}";
}

TEST(EmbeddedManifest, IsTheFourTargetDocument) {
    const std::string_view text = embedded_manifest_text();
    // Pinning the exact byte length and the missing final line feed makes any edit to the embedded
    // text fail here, whitespace included.
    EXPECT_EQ(text.size(), 1642U);
    EXPECT_NE(text.back(), '\n');
    const auto m = parse_manifest(text);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->version, "1.14.4");
    EXPECT_EQ(m->engines.size(), 4U);
    // Windows and Linux archives nest the binary under differently named folders, and the Windows
    // binary carries an .exe suffix.
    EXPECT_EQ(m->engines.at("x86_64-unknown-linux-gnu").archive_entry, "sing-box-1.14.4-linux-amd64/sing-box");
    EXPECT_EQ(m->engines.at("x86_64-pc-windows-msvc").archive_entry, "sing-box-1.14.4-windows-amd64/sing-box.exe");
    // Both programs must find a usable entry in the shipped manifest itself, not only in
    // hand-built ones.
    EXPECT_TRUE(desktop_engine_artifact(*m).has_value());
    EXPECT_TRUE(helper_engine_artifact(*m).has_value());
}

TEST(EmbeddedManifest, CarriesThePublishedDigestsOfTheRelease) {
    struct Case {
        std::string_view target;
        std::string_view archive_sha256;
        std::string_view binary_sha256;
    };
    // Expected digests per target. The first row is the Linux target the two lookups read, and the
    // checks after the loop rely on that position.
    constexpr Case published[] = {
        {"x86_64-unknown-linux-gnu", "699a1b510aa4396b2176d32d1181920399ebf1e267835da6f3b598d0f7c24968",
         "1264361b5f8868c8768f7555d3e77e20118bf503c41ac08bb290a0d99056aa3a"},
        {"x86_64-pc-windows-msvc", "99185d75d314a07dbba4a130c8ad986cbeb629a07927975636b341ca61f991df",
         "8f30682ee198855440d2a7fe070d5d3653793b2d01bb8c85eea88f93bbe7c8b9"},
        {"x86_64-apple-darwin", "eae86b9b033bba50b7c44ab719e4bfac0aca05efd28483390ed3aa510f32db25",
         "affe521a424d217e013e7c4c84278ecfdf7e9e4108f253a41562272afd5f527e"},
        {"aarch64-apple-darwin", "0d8c7f5ed5d587b0f1a5e9772a708ec3bfa4ac4c9329604b01d8d9c2ba406838",
         "6546126c1759683fe85798da92409215d53c50e0f2b346b4f74a61babc8dbec2"},
    };
    const auto m = parse_manifest(embedded_manifest_text());
    ASSERT_TRUE(m.has_value()) << m.error().message;
    for (const auto& c : published) {
        // Tags any failure inside the loop with the target being checked.
        SCOPED_TRACE(c.target);
        const auto entry = m->engines.find(c.target);
        // ASSERT_NE returns from the whole test, so a missing target also skips the rows after it.
        ASSERT_NE(entry, m->engines.end());
        EXPECT_EQ(entry->second.archive_sha256, c.archive_sha256);
        EXPECT_EQ(entry->second.binary_sha256, c.binary_sha256);
    }
    // What the two programs take from it is that same Linux pair.
    const auto desktop = desktop_engine_artifact(*m);
    const auto helper = helper_engine_artifact(*m);
    ASSERT_TRUE(desktop.has_value());
    ASSERT_TRUE(helper.has_value());
    EXPECT_EQ(desktop->archive_sha256, published[0].archive_sha256);
    EXPECT_EQ(desktop->binary_sha256, published[0].binary_sha256);
    // The helper result is compared on its binary digest only.
    EXPECT_EQ(helper->binary_sha256, published[0].binary_sha256);
}

TEST(ManifestReader, SkipsUnknownKeysRefusesRepeatedFields) {
    // The key already ends with ':', so an artifact object can be appended directly.
    const std::string linux_key = R"("x86_64-unknown-linux-gnu":)";
    struct Case {
        std::string_view name;
        std::string json;
        bool accepted;
    };
    // Unknown keys are skipped at any nesting depth and may repeat. Known fields must appear once
    // and with the right type, and binary_sha256 and engines are required. A trailing line feed is
    // tolerated, but any other trailing text is refused.
    const Case cases[] = {
        {"extra top-level key with nested object",
         manifest_json(linux_key + artifact_json(), R"(,"notes":{"a":[1,{"b":null}],"a":2})"), true},
        {"extra artifact key", manifest_json(linux_key + artifact_json(R"(,"size":12)")), true},
        {"repeated unknown key", manifest_json(linux_key + artifact_json(R"(,"x":1,"x":2)")), true},
        {"version twice", manifest_json(linux_key + artifact_json(), R"(,"version":"1.14.4")"), false},
        {"url twice", manifest_json(linux_key + artifact_json(R"(,"url":"https://x")")), false},
        {"no binary digest",
         manifest_json(linux_key + R"({"url":"u","archive_sha256":"a","archive_entry":"e"})"), false},
        {"digest as number", manifest_json(linux_key + R"({"url":"u","archive_sha256":1,"archive_entry":"e","binary_sha256":"b"})"), false},
        {"no engines", R"({"version":"1.14.4"})", false},
        {"engines as array", R"({"version":"1.14.4","engines":[]})", false},
        {"trailing line feed", manifest_json(linux_key + artifact_json()) + "\n", true},
        {"trailing text", manifest_json(linux_key + artifact_json()) + "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only acceptance is checked here; field values are covered by the other tests.
        EXPECT_EQ(parse_manifest(c.json).has_value(), c.accepted);
    }
}

TEST(ManifestReader, RepeatedTargetKeepsTheLaterEntry) {
    // This entry parses but has a non-matching URL and short digests, so it would fail the desktop
    // lookup.
    const std::string first = R"("x86_64-unknown-linux-gnu":{"url":"first","archive_sha256":"a","archive_entry":"e","binary_sha256":"b"})";
    const std::string second = R"("x86_64-unknown-linux-gnu":)" + artifact_json();
    // The same target appears twice in one engines object.
    const auto m = parse_manifest(manifest_json(first + "," + second));
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->engines.size(), 1U);
    // The desktop lookup succeeds only if the second, well-formed entry replaced the first.
    EXPECT_TRUE(desktop_engine_artifact(*m).has_value());
}

TEST(ManifestUsers, CheckTheLinuxEntry) {
    // Same length as k_zero but with a capital first letter, to show that the digest check is
    // case-sensitive.
    const std::string upper = "A" + k_zero.substr(1);
    struct Case {
        std::string_view name;
        std::string json;
        bool desktop;
        bool helper;
    };
    // The desktop lookup demands the exact version, target spelling, URL and archive entry, plus
    // lower-case 64-character digests. The helper lookup ignores the URL and archive entry but
    // still enforces everything else.
    const Case cases[] = {
        {"valid", manifest_json(R"("x86_64-unknown-linux-gnu":)" + artifact_json()), true, true},
        {"upper-case digest", manifest_json(R"("x86_64-unknown-linux-gnu":)" + artifact_json("", upper)), false, false},
        {"short digest", manifest_json(R"("x86_64-unknown-linux-gnu":)" + artifact_json("", "abc")), false, false},
        {"other version",
         R"({"version":"1.14.5","engines":{"x86_64-unknown-linux-gnu":)" + artifact_json() + "}}", false, false},
        {"target in another case", manifest_json(R"("X86_64-unknown-linux-gnu":)" + artifact_json()), false, false},
        {"other url", manifest_json(R"("x86_64-unknown-linux-gnu":{"url":"https://example.invalid/a.tar.gz","archive_sha256":")" +
                                    k_zero + R"(","archive_entry":"sing-box-1.14.4-linux-amd64/sing-box","binary_sha256":")" + k_zero + "\"}"),
         false, true},
        {"other entry path", manifest_json(R"("x86_64-unknown-linux-gnu":{"url":"https://github.com/SagerNet/sing-box/releases/download/v1.14.4/sing-box-1.14.4-linux-amd64.tar.gz","archive_sha256":")" +
                                           k_zero + R"(","archive_entry":"sing-box","binary_sha256":")" + k_zero + "\"}"),
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = parse_manifest(c.json);
        // Every case must parse, so a false result here comes from the lookups alone.
        ASSERT_TRUE(m.has_value()) << m.error().message;
        EXPECT_EQ(desktop_engine_artifact(*m).has_value(), c.desktop);
        EXPECT_EQ(helper_engine_artifact(*m).has_value(), c.helper);
    }
}

}  // namespace
}  // namespace korvelant::protocol
