/*
 * Drives EngineRepair through HttpDouble, so every request and its answer are scripted and
 * recorded. run_repair builds a repair, runs it once and gathers its progress reports, true at the
 * start of a repair and false at its end, along with the result. The tests cover a full repair and
 * the silent no-op that follows it, replacing an altered engine, refusing a link or a broken
 * manifest before any request, and failed downloads that still report their end and keep the old
 * engine. The last test runs repair_engine on a thread pool and abandons it while the download
 * hangs.
 */
#include "korvelant/runtime/engine/repair.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>

#include <boost/asio/thread_pool.hpp>

#include "engine/http_double.hpp"
#include "engine/repair_fixture.hpp"
#include "korvelant/core/async.hpp"
#include "korvelant/runtime/engine/repair_engine.hpp"
#include "korvelant/testing/asio_test_support.hpp"

namespace korvelant::runtime {
namespace {

using namespace korvelant::testing;
using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

// Manifest problems end at launch_preflight as unavailable, before any report or request; failures
// during a repair use k_repair.
const TunnelError k_preflight = TunnelError::of(TunnelFailureKind::unavailable, TunnelStage::launch_preflight);
const TunnelError k_repair = TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_repair);

struct RepairRun {
    std::vector<bool> progress;
    std::expected<void, TunnelError> result;
};

// repair() returns only when the repair is done, so the callback has written every report into run
// before run is returned.
RepairRun run_repair(const EngineSpec& engine_spec, const std::filesystem::path& dir, HttpDouble& http) {
    RepairRun run;
    const EngineRepair repair(engine_spec, dir, http.transport());
    run.result = repair.repair([&](bool repairing) { run.progress.push_back(repairing); });
    return run;
}

// The release service as the public one answers: the release URL redirects to an asset host.
void serve_release(HttpDouble& http, const TestRelease& release) {
    // Mirrors the public service: a 302 from the release URL to an asset URL, which answers 200
    // with the whole archive in one piece and its length declared.
    http.responses[k_release_url] = ScriptedResponse{
        .status = 302, .location = "https://release-assets.githubusercontent.com/github-production-release-asset/1?sig=x"};
    http.responses["https://release-assets.githubusercontent.com/github-production-release-asset/1?sig=x"] =
        ScriptedResponse{.status = 200, .content_length = release.archive.size(), .body = {release.archive}};
}

TEST(EngineRepair, RepairsAMissingEngineEndToEnd) {
    TempDir dir;
    const TestRelease release = make_release();
    HttpDouble http;
    serve_release(http, release);
    const auto run = run_repair(spec_with(manifest_text(fields_for(release))), dir.path(), http);
    ASSERT_TRUE(run.result.has_value()) << protocol::to_json(run.result.error());
    EXPECT_EQ(run.progress, (std::vector<bool>{true, false}));
    // Two requests: the redirect, then the asset.
    EXPECT_EQ(http.requests.size(), 2u);
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "sing-box").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(hash_engine_file(dir / "sing-box", TunnelStage::engine_read).value(), release.artifact.binary_sha256);
    EXPECT_TRUE(temp_files_in(dir.path()).empty());

    // Now valid: the next call ends at once, with no report and no request.
    http.requests.clear();
    const auto again = run_repair(spec_with(manifest_text(fields_for(release))), dir.path(), http);
    EXPECT_TRUE(again.result.has_value());
    EXPECT_TRUE(again.progress.empty());
    EXPECT_TRUE(http.requests.empty());
}

TEST(EngineRepair, ReplacesAnAlteredEngine) {
    TempDir dir;
    const TestRelease release = make_release();
    // The engine has a different digest and mode 0700, and the repair must replace it with the
    // verified binary.
    write_file(dir / "sing-box", fake_elf("tampered"), 0700);
    HttpDouble http;
    serve_release(http, release);
    const auto run = run_repair(spec_with(manifest_text(fields_for(release))), dir.path(), http);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(run.progress, (std::vector<bool>{true, false}));
    EXPECT_TRUE(verify_installed_engine(dir / "sing-box", release.artifact.binary_sha256).has_value());
}

TEST(EngineRepair, RefusesALinkAtTheEnginePathBeforeAnyDownload) {
    TempDir dir;
    const TestRelease release = make_release();
    write_file(dir / "valid", release.binary, 0755);
    // The link leads to a valid binary, yet the repair refuses it before any report or request and
    // leaves the link in place.
    std::filesystem::create_symlink(dir / "valid", dir / "sing-box");
    HttpDouble http;
    serve_release(http, release);
    const auto run = run_repair(spec_with(manifest_text(fields_for(release))), dir.path(), http);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), k_repair);
    EXPECT_TRUE(run.progress.empty());
    EXPECT_TRUE(http.requests.empty());
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "sing-box"));
}

TEST(EngineRepair, FailedRepairsReportTheirEndAndLeaveNoTemporaryFile) {
    const TestRelease release = make_release();
    struct Case {
        std::string_view name;
        std::function<void(HttpDouble&)> serve;
        TunnelError expected;
    };
    // A 404 and a URL with no scripted answer are network failures; a foreign redirect and a
    // mismatched archive are engine failures. Every case still reports true then false.
    const Case cases[] = {
        {"not found", [](HttpDouble& h) { h.responses[k_release_url] = ScriptedResponse{.status = 404}; },
         TunnelError::of(TunnelFailureKind::network, TunnelStage::engine_repair)},
        {"unreachable", [](HttpDouble&) {}, TunnelError::of(TunnelFailureKind::network, TunnelStage::engine_repair)},
        {"redirect to a foreign host",
         [](HttpDouble& h) { h.responses[k_release_url] = ScriptedResponse{.status = 302, .location = "https://example.com/a"}; },
         k_repair},
        {"another archive",
         [&](HttpDouble& h) {
             const TestRelease other = make_release(fake_elf("other"));
             // Served with the default status 200 straight from the release URL; its archive
             // digest differs from the manifest's, so the repair refuses it.
             h.responses[k_release_url] = ScriptedResponse{.body = {other.archive}};
         },
         k_repair},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "sing-box", to_bytes("old"), 0755);
        HttpDouble http;
        c.serve(http);
        const auto run = run_repair(spec_with(manifest_text(fields_for(release))), dir.path(), http);
        ASSERT_FALSE(run.result.has_value());
        EXPECT_EQ(run.result.error(), c.expected);
        EXPECT_EQ(run.progress, (std::vector<bool>{true, false}));
        EXPECT_TRUE(temp_files_in(dir.path()).empty());
        EXPECT_EQ(hash_engine_file(dir / "sing-box", TunnelStage::engine_read).value(), sha256_hex(to_bytes("old")));
    }
}

TEST(EngineRepair, RefusesAManifestThatBreaksItsPromises) {
    const TestRelease release = make_release();
    using Change = std::function<void(ManifestFields&)>;
    struct Case {
        std::string_view name;
        Change change;
    };
    const Case cases[] = {
        {"other version", [](ManifestFields& f) { f.version = "1.14.5"; }},
        {"other target", [](ManifestFields& f) { f.triple = "x86_64-unknown-linux-musl"; }},
        {"URL with a trailing slash", [](ManifestFields& f) { f.url += "/"; }},
        {"URL on another host", [](ManifestFields& f) { f.url.replace(8, 10, "gitlab.com"); }},
        {"URL of another version", [](ManifestFields& f) { f.url.replace(f.url.find("v1.14.4"), 7, "v1.14.3"); }},
        {"URL over http", [](ManifestFields& f) { f.url.replace(0, 5, "http"); }},
        {"other entry", [](ManifestFields& f) { f.archive_entry = "sing-box"; }},
        {"upper-case archive digest", [](ManifestFields& f) { f.archive_sha256[0] = 'A'; }},
        {"upper-case binary digest", [](ManifestFields& f) { f.binary_sha256 = std::string(64, 'F'); }},
        {"short digest", [](ManifestFields& f) { f.binary_sha256.pop_back(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ManifestFields fields = fields_for(release);
        c.change(fields);
        HttpDouble http;
        serve_release(http, release);
        const auto run = run_repair(spec_with(manifest_text(fields)), dir.path(), http);
        ASSERT_FALSE(run.result.has_value());
        EXPECT_EQ(run.result.error(), k_preflight);
        EXPECT_TRUE(run.progress.empty());
        EXPECT_TRUE(http.requests.empty());
    }
    TempDir dir;
    HttpDouble http;
    // Truncated JSON is refused at preflight as well.
    const auto unreadable = run_repair(spec_with("{\"version\":\"1.14.4\""), dir.path(), http);
    ASSERT_FALSE(unreadable.result.has_value());
    EXPECT_EQ(unreadable.result.error(), k_preflight);
}

TEST(EngineRepair, ProductionManifestFailsAtTheArchiveDigestAndInstallsNothing) {
    // The embedded manifest pins the published archive: a release made here fails its digest.
    TempDir dir;
    const EngineSpec engine_spec = production_engine_spec();
    // An empty transport is enough for reading the checked artifact here.
    const EngineRepair repair(engine_spec, dir.path(), {});
    const auto artifact = repair.checked_artifact();
    ASSERT_TRUE(artifact.has_value());
    EXPECT_EQ(artifact->url, k_release_url);
    EXPECT_EQ(engine_spec.release_url(), k_release_url);

    HttpDouble http;
    serve_release(http, make_release());
    const auto run = run_repair(engine_spec, dir.path(), http);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), k_repair);
    EXPECT_EQ(run.progress, (std::vector<bool>{true, false}));
    // The directory stays empty: the digest failure left neither an engine nor a temporary file.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(EngineRepair, FindsTheExecutableDirectory) {
    const auto directory = executable_directory();
    ASSERT_TRUE(directory.has_value());
    // The directory found must hold the test binary itself.
    EXPECT_TRUE(std::filesystem::exists(*directory / "korvelant_engine_tests"));
}

TEST(RepairEngine, AnAbandonedRepairReportsItsEndAndLeavesNoTemporaryFile) {
    namespace asio = boost::asio;
    TempDir dir;
    const TestRelease release = make_release();
    // The download starts, says so and then hangs until the test lets it go.
    core::CancelFlag downloading;
    // The latch is shared by pointer so the copy of the transport held by the engine keeps it
    // alive; the downloading flag is set as the transport begins.
    auto held = std::make_shared<std::latch>(1);
    HttpGet hanging = [downloading, held](std::string_view, const HttpGetSettings&,
                                          HttpResponseHandler&) mutable -> std::expected<void, HttpGetFailure> {
        downloading.cancel();
        held->wait();
        return std::unexpected(HttpGetFailure{"let go"});
    };
    auto engine = std::make_shared<const EngineRepair>(spec_with(manifest_text(fields_for(release))), dir.path(), hanging);
    asio::thread_pool pool{1};
    std::vector<bool> progress;
    testing::run([&]() -> asio::awaitable<void> {
        auto repair = repair_engine(engine, pool.get_executor(), [&](bool repairing) { progress.push_back(repairing); });
        // The caller gives up while the download hangs; the wait must not wait for it.
        auto outcome = co_await core::first_of(std::move(repair), downloading.wait());
        EXPECT_EQ(outcome.index(), 1u);
        EXPECT_EQ(progress, (std::vector<bool>{true, false}));
        EXPECT_TRUE(temp_files_in(dir.path()).empty());
    });
    // The hanging transport is released only after run has returned; after join, progress still
    // holds two reports, so the released download adds no further report.
    held->count_down();
    pool.join();
    EXPECT_EQ(progress.size(), 2u);
}

}  // namespace
}  // namespace korvelant::runtime
