// The engine download and repair over the real HTTPS client, against the fake service on loopback
// with a certificate for the release service's host names.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/repair_fixture.hpp"
#include "korvelant/runtime/engine/https_transport.hpp"
#include "korvelant/testing/fake_service.hpp"

namespace korvelant::runtime {
namespace {

using namespace korvelant::testing;
using namespace std::chrono_literals;
using korvelant::testing::FakeService;
using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

// These are the two failures a download at engine_repair can end in here: the cases below expect
// the engine kind when an answer is refused for its target or size, and the network kind when a
// status, a stall, a broken connection or an untrusted certificate ends the transfer.
const TunnelError k_engine = TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_repair);
const TunnelError k_network = TunnelError::of(TunnelFailureKind::network, TunnelStage::engine_repair);
// Taken from the production spec, so the connector below points at the fake service exactly the
// hosts the download may visit; a Location on any other host is refused after one request (see
// "redirect to a foreign host").
const std::vector<std::string> k_hosts = production_engine_spec().allowed_hosts;
// The fake service routes by path alone, so this path of k_release_url is the route every
// download's first request must hit.
constexpr std::string_view k_release_path = "/SagerNet/sing-box/releases/download/v1.14.4/sing-box-1.14.4-linux-amd64.tar.gz";

// A failed start becomes an exception, so the test stops at once instead of running against a
// service that never came up.
FakeService start(const std::string& scenario) {
    auto service = FakeService::start(scenario, {.certificate = "release-hosts"});
    if (!service) throw std::runtime_error(service.error());
    return std::move(*service);
}

HttpConnector connector_for(const FakeService& service) {
    HttpConnector connector;
    connector.extra_trust_anchor_pem = service.ca_pem();
    for (const auto& host : k_hosts) connector.loopback[host] = {"127.0.0.1", service.port()};
    return connector;
}

// Worked example: route("/a", R"({"body": "x"})") gives {"method": "GET", "path": "/a",
// "responses": [{"body": "x"}]}, one GET route with a single scripted answer.
std::string route(std::string_view path, std::string_view response) {
    return R"({"method": "GET", "path": ")" + std::string(path) + R"(", "responses": [)" + std::string(response) + "]}";
}

// first keeps a comma from leading the list: two items give {"routes": [A,B]}, and no items give
// {"routes": []}.
std::string routes(std::initializer_list<std::string> items) {
    std::string out = R"({"routes": [)";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ",";
        out += item;
        first = false;
    }
    return out + "]}";
}

// For example, redirect_to(302, "/x") gives {"status": 302, "headers": [["Location", "/x"]]}, an
// answer with no body and a single Location header.
std::string redirect_to(unsigned status, std::string_view location) {
    return R"({"status": )" + std::to_string(status) + R"(, "headers": [["Location", ")" + std::string(location) + R"("]]})";
}

// The full path over real TLS: the release path redirects to an asset host that serves the test
// archive hex-encoded, and the repair must report start then end, install a 0755 engine with the
// expected digest and leave no temporary file.
TEST(EngineOverHttps, RepairsAMissingEngineFromTheFakeReleaseService) {
    const TestRelease release = make_release();
    auto service = start(routes({route(k_release_path, redirect_to(302, "https://release-assets.githubusercontent.com/asset/1?sig=a")),
                                 route("/asset/1", R"({"body_hex": ")" + core::hex_lower(release.archive) + R"("})")}));
    TempDir dir;
    std::vector<bool> progress;
    const EngineRepair repair(spec_with(manifest_text(fields_for(release))), dir.path(), make_https_get(connector_for(service)));
    const auto result = repair.repair([&](bool repairing) { progress.push_back(repairing); });
    // ASSERT rather than EXPECT: every later check reads the installed file, which exists only
    // after a successful repair.
    ASSERT_TRUE(result.has_value()) << protocol::to_json(result.error());
    EXPECT_EQ(progress, (std::vector<bool>{true, false}));
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "sing-box").c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission and special bits, so
    // only a plain 0755 matches.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(verify_installed_engine(dir / "sing-box", release.artifact.binary_sha256).has_value());
    EXPECT_TRUE(temp_files_in(dir.path()).empty());

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, k_release_path);
    // The asset request's target keeps the query string of the Location unchanged.
    EXPECT_EQ(requests[1].target, "/asset/1?sig=a");
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("User-Agent"), "korvelant-desktop");
        EXPECT_EQ(r.count("User-Agent"), 1u);
    }
    // The Host header must name the release host, not the loopback address; starts_with leaves
    // room for a port after the name.
    EXPECT_TRUE(requests[0].header("Host")->starts_with("github.com"));
    EXPECT_TRUE(requests[1].header("Host")->starts_with("release-assets.githubusercontent.com"));
}

// Runs only the download step over the real HTTPS client; the default settings apply unless a test
// passes its own.
std::expected<Bytes, TunnelError> download_from(const FakeService& service, HttpGetSettings settings = {}) {
    return download_engine_archive(k_release_url, k_hosts, make_https_get(connector_for(service)), settings);
}

// Each redirect status is tried across three Location forms: a path-only one, a scheme-relative
// one onto another allowed host, and an absolute one with an explicit port 443.
TEST(EngineOverHttps, FollowsRedirectsHopByHop) {
    for (const unsigned status : {301u, 302u, 303u, 307u, 308u}) {
        SCOPED_TRACE(status);
        auto service = start(routes({route(k_release_path, redirect_to(status, "/hop/1")),
                                     route("/hop/1", redirect_to(status, "//objects.githubusercontent.com/hop/2")),
                                     route("/hop/2", redirect_to(status, "https://github.com:443/hop/3")),
                                     route("/hop/3", R"({"body": "archive"})")}));
        auto got = download_from(service);
        ASSERT_TRUE(got.has_value()) << protocol::to_json(got.error());
        EXPECT_EQ(*got, to_bytes("archive"));
        // Four requests: the release path plus the three hops, with none skipped or repeated.
        EXPECT_EQ(service.requests().size(), 4u);
    }

    // The first Location counts; a fourth redirect fails after four requests.
    auto first = start(routes({route(k_release_path, R"({"status": 302, "headers": [["Location", "/good"], ["Location", "https://example.com/bad"]]})"),
                               route("/good", R"({"body": "first"})")}));
    // Only the first of the two Location headers is followed; the second names a host outside
    // k_hosts.
    EXPECT_EQ(download_from(first).value(), to_bytes("first"));
    // /again redirects to itself, so the chain never ends: three redirects are followed, and the
    // fourth fails the download as a network error after four requests.
    auto loop = start(routes({route(k_release_path, redirect_to(302, "/again")), route("/again", redirect_to(307, "/again"))}));
    auto looped = download_from(loop);
    ASSERT_FALSE(looped.has_value());
    EXPECT_EQ(looped.error(), k_network);
    EXPECT_EQ(loop.requests().size(), 4u);
}

TEST(EngineOverHttps, RefusesBadAnswers) {
    struct Case {
        std::string_view name;
        std::string response;
        TunnelError expected;
        std::size_t requests;
    };
    const Case cases[] = {
        {"not found", R"({"status": 404, "body": "no"})", k_network, 1},
        {"server error", R"({"status": 500})", k_network, 1},
        {"not modified", R"({"status": 304})", k_network, 1},
        {"redirect to http", redirect_to(302, "http://github.com/x"), k_engine, 1},
        {"redirect to a foreign host", redirect_to(302, "https://example.com/x"), k_engine, 1},
        {"redirect with user information", redirect_to(302, "https://u@github.com/x"), k_engine, 1},
        {"redirect without Location", R"({"status": 302})", k_network, 1},
        {"non-ASCII Location", R"({"status": 302, "headers_hex": [["Location", "2fc3a9"]]})", k_network, 1},
        {"connection closed", R"({"close": true})", k_network, 1},
        // Only a final 2xx answer's length counts against the archive cap.
        {"not found declaring a huge body", R"({"status": 404, "content_length": 67108865})", k_network, 1},
    };
    // Each bad answer is the only route, and every case expects a single request, so no bad answer
    // leads the client on to a second one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = start(routes({route(k_release_path, c.response)}));
        auto got = download_from(service);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.expected);
        EXPECT_EQ(service.requests().size(), c.requests);
    }
}

// The cap's edges without a length are covered over the transport double; here the client's own
// limit must be lifted to exactly 64 MiB and its overflow must read as an oversized archive.
TEST(EngineOverHttps, CapsTheBodyAt64MiB) {
    // count is the cap and over is one byte more, both in decimal for the JSON script.
    const std::string count = std::to_string(k_max_download);
    const std::string over = std::to_string(k_max_download + 1);
    struct Case {
        std::string_view name;
        std::string response;
        bool accepted;
    };
    const Case cases[] = {
        {"exactly 64 MiB with a length", R"({"body_repeat": {"text": "x", "count": )" + count + "}}", true},
        {"one byte more with a length", R"({"body_repeat": {"text": "x", "count": )" + over + "}}", false},
        {"one byte more until close", R"({"body_repeat": {"text": "x", "count": )" + over + R"(}, "content_length": false})", false},
    };
    // 64 MiB through TLS under the sanitizers, beside other tests: the production limit of 45 s
    // measures the machine here, not the cap.
    HttpGetSettings roomy;
    roomy.total_timeout = std::chrono::minutes(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = start(routes({route(k_release_path, c.response)}));
        // The third case sends no Content-Length and ends by closing the connection, so the
        // overflow shows up only while reading, not from a declared length.
        auto got = download_from(service, roomy);
        ASSERT_EQ(got.has_value(), c.accepted) << (got ? "" : protocol::to_json(got.error()));
        if (got) {
            // The accepted body is exactly k_max_download bytes, which makes the cap inclusive.
            EXPECT_EQ(got->size(), k_max_download);
        } else {
            EXPECT_EQ(got.error(), k_engine);
        }
    }
}

// A redirect's own body is never read: neither a stalled one nor one declared over the cap keeps
// the download from following it.
TEST(EngineOverHttps, LeavesRedirectBodiesUnread) {
    HttpGetSettings quick;
    // The first script stalls after its head; a download that waited on that body would run into
    // this 10 s limit instead of succeeding.
    quick.total_timeout = 10s;
    const std::string redirect_bodies[] = {
        R"({"status": 302, "headers": [["Location", "/asset"]], "body": "moved", "stall": "after_head"})",
        R"({"status": 302, "headers": [["Location", "/asset"]], "content_length": 67108865})",
    };
    for (const auto& redirect : redirect_bodies) {
        SCOPED_TRACE(redirect);
        auto service = start(routes({route(k_release_path, redirect), route("/asset", R"({"body": "archive"})")}));
        auto got = download_from(service, quick);
        ASSERT_TRUE(got.has_value()) << protocol::to_json(got.error());
        EXPECT_EQ(*got, to_bytes("archive"));
        // Two requests, the redirect and the asset: the Location was followed without a retry.
        EXPECT_EQ(service.requests().size(), 2u);
    }
}

TEST(EngineOverHttps, StallsAndUntrustedServersAreNetworkFailures) {
    HttpGetSettings quick;
    quick.connect_timeout = 2s;
    // The total limit of 1 s ends both stalls well before the connect limit could matter; a stall
    // after the head and one mid-body must each end as a network failure.
    quick.total_timeout = 1s;
    for (const char* stall : {"after_head", "mid_body"}) {
        SCOPED_TRACE(stall);
        auto service = start(routes({route(k_release_path, std::string(R"({"body": "abcdef", "stall": ")") + stall + R"("})")}));
        auto got = download_from(service, quick);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), k_network);
    }

    auto service = start(routes({route(k_release_path, R"({"body": "archive"})")}));
    HttpConnector untrusting = connector_for(service);
    untrusting.extra_trust_anchor_pem.clear();  // the public roots only
    // With only the public roots the service's certificate does not verify, so the handshake
    // fails, and that too must be a network failure.
    auto got = download_engine_archive(k_release_url, k_hosts, make_https_get(untrusting), quick);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), k_network);
}

}  // namespace
}  // namespace korvelant::runtime
