#include "korvelant/runtime/engine/download.hpp"

#include <gtest/gtest.h>

#include "engine/archive_builder.hpp"
#include "engine/http_double.hpp"
#include "korvelant/core/crypto.hpp"

namespace korvelant::runtime {
namespace {

using namespace korvelant::testing;
using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

const std::vector<std::string> k_hosts{"github.com", "objects.githubusercontent.com",
                                       "release-assets.githubusercontent.com"};
const TunnelError k_engine = TunnelError::of(TunnelFailureKind::engine, TunnelStage::engine_repair);
const TunnelError k_network = TunnelError::of(TunnelFailureKind::network, TunnelStage::engine_repair);
const std::string k_start = "https://github.com/SagerNet/sing-box/releases/download/v1.14.4/sing-box-1.14.4-linux-amd64.tar.gz";

TEST(EngineDownloadUrl, AcceptsOnlyHttpsOnTheReleaseHosts) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> serialised;
    };
    const Case cases[] = {
        {k_start, k_start},
        {"https://objects.githubusercontent.com/a/b?x=1#f", "https://objects.githubusercontent.com/a/b?x=1#f"},
        {"https://release-assets.githubusercontent.com/x", "https://release-assets.githubusercontent.com/x"},
        {"HTTPS://GitHub.COM/SagerNet", "https://github.com/SagerNet"},
        {"https://github.com", "https://github.com/"},
        {"https://github.com:8443/a", "https://github.com:8443/a"},
        {"https://github.com:/a", "https://github.com:/a"},
        {" \x01https://github.com/a\t\x1f ", "https://github.com/a"},
        {"https://git\thub.com/a\n/b\r", "https://github.com/a/b"},
        {"https:\\\\github.com\\a\\b", "https://github.com/a/b"},
        {"https://github.com/a/../b/./c", "https://github.com/b/c"},
        {"http://github.com/a", std::nullopt},
        {"ftp://github.com/a", std::nullopt},
        {"wss://github.com/a", std::nullopt},
        {"https://evil.example/a", std::nullopt},
        {"https://github.com.evil.example/a", std::nullopt},
        {"https://evilgithub.com/a", std::nullopt},
        {"https://githubusercontent.com/a", std::nullopt},
        {"https://github.com./a", std::nullopt},
        {"https://user@github.com/a", std::nullopt},
        {"https://user:secret@github.com/a", std::nullopt},
        {"https://:secret@github.com/a", std::nullopt},
        // An empty user information part is dropped by browsers; here it is refused, which is stricter.
        {"https://@github.com/a", std::nullopt},
        {"https://github%2ecom/a", std::nullopt},
        {"https://github.com:65536/a", std::nullopt},
        {"https://github.com:x/a", std::nullopt},
        {"https://140.82.112.3/a", std::nullopt},
        {"https://[::1]/a", std::nullopt},
        {"https:github.com/a", std::nullopt},
        {"https:///github.com/a", std::nullopt},
        {"/SagerNet/sing-box", std::nullopt},
        {"github.com/a", std::nullopt},
        {"https://gith ub.com/a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        auto got = check_engine_download_url(c.text, k_hosts);
        if (c.serialised) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *c.serialised);
        } else {
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error(), k_engine);
        }
    }
}

ScriptedResponse redirect(unsigned status, std::string location) {
    return ScriptedResponse{.status = status, .location = std::move(location)};
}

// A URL is read as written: after its authority only '/', '?', '#' or the end. The parser would
// read the refused forms as the host 127.0.0.1 (or a port) followed by a path; none is requested,
// neither as the download URL nor as a redirect's target, even on a host list that names the whole
// name.
TEST(EngineDownloadUrl, ReadsTheAuthorityAsWritten) {
    const std::vector<std::string> hosts{"github.com", "h.example", "127.0.0.1.example.com"};
    struct Case {
        std::string_view url;
        std::optional<std::string_view> serialised;
    };
    const Case cases[] = {
        {"https://127.0.0.1.example.com", std::nullopt},
        {"https://127.0.0.1:443.example.com", std::nullopt},
        {"https://127.0.0.1.example.com:443", std::nullopt},
        {"https://h.example:443:1/a", std::nullopt},
        {"https://h.example/", "https://h.example/"},
        {"https://h.example?q", "https://h.example/?q"},
        {"https://h.example#f", "https://h.example/#f"},
        {"https://h.example", "https://h.example/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        const auto checked = check_engine_download_url(c.url, hosts);
        ASSERT_EQ(checked.has_value(), c.serialised.has_value());
        if (checked) {
            EXPECT_EQ(*checked, *c.serialised);
        } else {
            EXPECT_EQ(checked.error(), k_engine);
        }

        HttpDouble direct;
        const auto fetched = download_engine_archive(c.url, hosts, direct.transport());
        if (!c.serialised) {
            EXPECT_EQ(fetched.error(), k_engine);
            EXPECT_TRUE(direct.requests.empty());
        }

        HttpDouble redirected;
        redirected.responses[k_start] = redirect(302, std::string(c.url));
        const auto followed = download_engine_archive(k_start, hosts, redirected.transport());
        EXPECT_EQ(redirected.requests.size(), c.serialised ? 2u : 1u);
        if (!c.serialised) {
            EXPECT_EQ(followed.error(), k_engine);
        }
    }
}

ScriptedResponse archive(std::string_view text) {
    return ScriptedResponse{.status = 200, .content_length = text.size(), .body = {Bytes(text.begin(), text.end())}};
}

TEST(EngineDownload, FetchesTheArchiveWithTheCallersSettings) {
    HttpDouble http;
    http.responses[k_start] = ScriptedResponse{.status = 200, .body = {{'a', 'b'}, {}, {'c'}}};
    auto got = download_engine_archive(k_start, k_hosts, http.transport());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (Bytes{'a', 'b', 'c'}));
    ASSERT_EQ(http.requests.size(), 1u);
    EXPECT_EQ(http.requests[0].settings.user_agent, "korvelant-desktop");
    EXPECT_EQ(http.requests[0].settings.connect_timeout, std::chrono::seconds(15));
    EXPECT_EQ(http.requests[0].settings.total_timeout, std::chrono::seconds(45));
    EXPECT_GE(http.requests[0].settings.body_limit, k_max_download);
}

TEST(EngineDownload, HashesTheArchiveAsItArrives) {
    HttpDouble http;
    http.responses[k_start] = redirect(302, "https://objects.githubusercontent.com/asset");
    http.responses["https://objects.githubusercontent.com/asset"] =
        ScriptedResponse{.status = 200, .content_length = 3, .body = {{'a', 'b'}, {}, {'c'}}};
    core::Sha256 hasher;
    auto got = download_engine_archive(k_start, k_hosts, http.transport(), {}, &hasher);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(hasher.finish(), core::sha256(*got));
}

TEST(EngineDownload, FollowsEachRedirectStatusAsAGet) {
    for (const unsigned status : {301u, 302u, 303u, 307u, 308u}) {
        SCOPED_TRACE(status);
        HttpDouble http;
        http.responses[k_start] = redirect(status, "https://objects.githubusercontent.com/asset?sig=1");
        http.responses["https://objects.githubusercontent.com/asset?sig=1"] = archive("tar");
        auto got = download_engine_archive(k_start, k_hosts, http.transport());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, to_bytes("tar"));
        ASSERT_EQ(http.requests.size(), 2u);
        EXPECT_FALSE(http.requests[0].body_wanted);  // a redirect's body is never read
    }
}

TEST(EngineDownload, ResolvesRelativeLocationsAndFollowsThreeHops) {
    HttpDouble http;
    http.responses[k_start] = redirect(302, "../v1.14.4-mirror/asset");
    http.responses["https://github.com/SagerNet/sing-box/releases/download/v1.14.4-mirror/asset"] =
        redirect(301, "//release-assets.githubusercontent.com:443/x");
    http.responses["https://release-assets.githubusercontent.com:443/x"] = redirect(307, "/y?\tz");
    http.responses["https://release-assets.githubusercontent.com:443/y?z"] = archive("done");
    auto got = download_engine_archive(k_start, k_hosts, http.transport());
    ASSERT_TRUE(got.has_value()) << protocol::to_json(got.error());
    EXPECT_EQ(*got, to_bytes("done"));
    EXPECT_EQ(http.requests.size(), 4u);

    // A fourth redirect ends the download: still only four requests.
    http.responses["https://release-assets.githubusercontent.com:443/y?z"] = redirect(308, "/again");
    http.requests.clear();
    auto fourth = download_engine_archive(k_start, k_hosts, http.transport());
    ASSERT_FALSE(fourth.has_value());
    EXPECT_EQ(fourth.error(), k_network);
    EXPECT_EQ(http.requests.size(), 4u);
}

TEST(EngineDownload, RefusesBadRedirects) {
    struct Case {
        std::string_view name;
        ScriptedResponse response;
        TunnelError expected;
    };
    const Case cases[] = {
        {"to http", redirect(302, "http://objects.githubusercontent.com/x"), k_engine},
        {"to a foreign host", redirect(302, "https://example.com/x"), k_engine},
        {"scheme-relative to a foreign host", redirect(302, "//example.com/x"), k_engine},
        {"backslashes to a foreign host", redirect(302, "\\\\example.com/x"), k_engine},
        {"with user information", redirect(302, "https://me@github.com/x"), k_engine},
        {"unresolvable", redirect(302, "https://[github.com/x"), k_engine},
        {"with a space inside", redirect(302, "/a b"), k_engine},
        {"without Location", ScriptedResponse{.status = 302}, k_network},
        {"DEL in Location", redirect(302, "/a\x7f"), k_network},
        {"non-ASCII in Location", redirect(302, "/\xc3\xa9"), k_network},
        {"line break in Location", redirect(302, "/a\nb"), k_network},
        {"NUL in Location", redirect(302, std::string("/a\0b", 4)), k_network},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpDouble http;
        http.responses[k_start] = c.response;
        auto got = download_engine_archive(k_start, k_hosts, http.transport());
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.expected);
        EXPECT_EQ(http.requests.size(), 1u);
    }
}

TEST(EngineDownload, AcceptsOnly2xxFinalAnswers) {
    for (const unsigned status : {100u, 199u, 204u, 206u, 299u, 300u, 304u, 305u, 400u, 404u, 500u}) {
        SCOPED_TRACE(status);
        HttpDouble http;
        http.responses[k_start] = ScriptedResponse{.status = status, .location = "/x", .body = {{'b'}}};
        auto got = download_engine_archive(k_start, k_hosts, http.transport());
        const bool ok = status >= 200 && status <= 299;
        ASSERT_EQ(got.has_value(), ok);
        if (!ok) {
            EXPECT_EQ(got.error(), k_network);
            EXPECT_FALSE(http.requests[0].body_wanted);
        }
        EXPECT_EQ(http.requests.size(), 1u);
    }
}

TEST(EngineDownload, CapsTheArchiveAt64MiB) {
    const Bytes mib(k_mib, 'x');
    const auto body_of = [&](std::size_t mebibytes, std::size_t extra) {
        std::vector<Bytes> pieces(mebibytes, mib);
        if (extra) pieces.push_back(Bytes(extra, 'y'));
        return pieces;
    };
    struct Case {
        std::string_view name;
        ScriptedResponse response;
        bool accepted;
    };
    const Case cases[] = {
        {"exactly 64 MiB, announced", {.content_length = k_max_download, .body = body_of(64, 0)}, true},
        {"exactly 64 MiB, unannounced", {.body = body_of(64, 0)}, true},
        {"one byte more, unannounced", {.body = body_of(64, 1)}, false},
        {"one byte more than announced", {.content_length = k_max_download, .body = body_of(64, 1)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpDouble http;
        http.responses[k_start] = c.response;
        auto got = download_engine_archive(k_start, k_hosts, http.transport());
        ASSERT_EQ(got.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(got->size(), k_max_download);
        } else {
            EXPECT_EQ(got.error(), k_engine);
            EXPECT_EQ(http.requests[0].pieces_delivered, 65u);  // stopped at the piece that overflowed
        }
    }

    // The transport's own cap, for a client that reads the whole body itself.
    HttpDouble capped;
    capped.responses[k_start] = ScriptedResponse{.over_limit = true};
    auto over = download_engine_archive(k_start, k_hosts, capped.transport());
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), k_engine);

    // An announced length over the cap fails before any body byte is read.
    HttpDouble http;
    http.responses[k_start] = ScriptedResponse{.content_length = k_max_download + 1, .body = {{'x'}}};
    auto got = download_engine_archive(k_start, k_hosts, http.transport());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), k_engine);
    EXPECT_FALSE(http.requests[0].body_wanted);
    EXPECT_EQ(http.requests[0].pieces_delivered, 0u);
}

TEST(EngineDownload, TransportFailuresAreNetworkFailures) {
    struct Case {
        std::string_view name;
        ScriptedResponse response;
    };
    const Case cases[] = {
        {"before the head", {.fail_before_head = true}},
        {"during the body", {.body = {{'p', 'a', 'r', 't'}}, .fail_after_head = true}},
        {"after a redirect", redirect(302, "https://github.com/unrouted")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpDouble http;
        http.responses[k_start] = c.response;
        auto got = download_engine_archive(k_start, k_hosts, http.transport());
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), k_network);
    }

    // A refused start URL sends nothing.
    HttpDouble http;
    auto refused = download_engine_archive("http://github.com/x", k_hosts, http.transport());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), k_engine);
    EXPECT_TRUE(http.requests.empty());
}

}  // namespace
}  // namespace korvelant::runtime
