// The engine download against a server scripted by the input: the first line is a URL for the
// download URL check, then each answer takes a status, a Location header (up to a line feed), an
// announced length, a body and whether the transport fails. Every URL requested passes the check,
// at most three redirects are followed, and what arrives stays under the body limit.

#include <vector>

#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/runtime/engine/download.hpp"

namespace runtime = korvelant::runtime;
using korvelant::fuzz::check;

namespace {

constexpr std::string_view k_release_url =
    "https://github.com/SagerNet/sing-box/releases/download/v1.14.4/sing-box-1.14.4-linux-amd64.tar.gz";
constexpr std::size_t k_body_limit = 4096;

// "https://" and one of the hosts, then a port or the path.
bool names_allowed_host(std::string_view url, const std::vector<std::string>& hosts) {
    if (!url.starts_with("https://")) return false;
    url.remove_prefix(8);
    for (const auto& host : hosts) {
        if (url.starts_with(host) && url.size() > host.size() && (url[host.size()] == '/' || url[host.size()] == ':'))
            return true;
    }
    return false;
}

// One answer from the input; an empty input answers as a transport failure.
std::expected<void, runtime::HttpGetFailure> answer(korvelant::fuzz::Input& input, const runtime::HttpGetSettings& settings,
                                                    runtime::HttpResponseHandler& handler) {
    if (input.empty()) return std::unexpected(runtime::HttpGetFailure{"no more answers", false});
    const std::uint8_t flags = input.byte();
    runtime::HttpResponseHead head;
    head.status = static_cast<unsigned>(input.number(2) % 1000);
    if (flags & 1) head.location = std::string{input.part('\n')};
    if (flags & 2) head.content_length = input.number(flags & 4 ? 8 : 2);
    const auto body = input.take(input.number(2));
    if (flags & 8) return std::unexpected(runtime::HttpGetFailure{"connection reset", false});
    if (!handler.on_head(head)) return {};
    if (body.size() > settings.body_limit) return std::unexpected(runtime::HttpGetFailure{"body over limit", true});
    // The body in pieces, as a socket gives it.
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t piece = std::min<std::size_t>(body.size() - at, 1 + (flags >> 4) * 17);
        if (!handler.on_body(body.subspan(at, piece))) break;
        at += piece;
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvelant::fuzz::Input input{data, size};
    const std::vector<std::string> hosts{"github.com", "objects.githubusercontent.com"};
    const std::string_view text = input.part('\n');
    if (const auto url = runtime::check_engine_download_url(text, hosts)) {
        check(names_allowed_host(*url, hosts), "a download URL on another host or scheme");
        const auto again = runtime::check_engine_download_url(*url, hosts);
        check(again && *again == *url, "a checked URL changes when checked again");
    }

    int requests = 0;
    const runtime::HttpGet get = [&](std::string_view url, const runtime::HttpGetSettings& settings,
                                     runtime::HttpResponseHandler& handler) {
        ++requests;
        check(runtime::check_engine_download_url(url, hosts).has_value(), "a request to a URL the check refuses");
        return answer(input, settings, handler);
    };
    runtime::HttpGetSettings settings;
    settings.body_limit = k_body_limit;
    const auto archive = runtime::download_engine_archive(k_release_url, hosts, get, settings);
    check(requests <= 1 + runtime::k_max_engine_redirects, "more redirects followed than allowed");
    if (archive) {
        check(archive->size() <= k_body_limit, "an archive past the body limit");
    } else {
        check(archive.error().stage == korvelant::protocol::TunnelStage::engine_repair,
              "a download failure without the engine_repair stage");
    }
    return 0;
}
