/*
 * Fetches the engine archive over HTTPS from a host on an allow list, following a bounded number
 * of redirects. Every URL, the first and each redirect target, goes through
 * check_engine_download_url: browser-style clean-up, an authority check, boost.url parsing, then
 * check_url's rules on scheme, host, userinfo and port, which yield a normalised string.
 * download_engine_archive drives the injected HttpGet with handler callbacks that judge the
 * response head and accept body pieces up to the lower of the settings limit and k_max_download.
 * Each accepted piece can also go to an optional hasher. Transport problems give a network error,
 * and policy refusals give the repair error.
 */
#include "korvelant/runtime/engine/download.hpp"

#include <boost/url.hpp>

#include <algorithm>

#include "engine/engine_errors.hpp"
#include "engine/huge_pages.hpp"
#include "korvelant/core/https_client.hpp"
#include "korvelant/core/text.hpp"

namespace korvelant::runtime {

using engine_detail::repair_error;
using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;
namespace urls = boost::urls;

namespace {

TunnelError network_error() { return TunnelError::of(TunnelFailureKind::network, TunnelStage::engine_repair); }

// The browser's clean-up of URL text before parsing, for the steps that matter to an https URL.
std::string prepare_url_text(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    bool in_query_or_fragment = false;
    for (const char c : text) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '?' || c == '#') in_query_or_fragment = true;
        out.push_back(c == '\\' && !in_query_or_fragment ? '/' : c);
    }
    return out;
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool usable_location_bytes(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        // Only tab and printable ASCII; a NUL or any byte of 0x80 or above makes the Location
        // unusable.
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

std::expected<std::string, TunnelError> check_url(urls::url_view parsed, std::span<const std::string> allowed_hosts) {
    if (!parsed.has_scheme() || parsed.scheme_id() != urls::scheme::https) return std::unexpected(repair_error());
    // Only a registered name passes as the host, so IP literals are refused.
    if (!parsed.has_authority() || parsed.host_type() != urls::host_type::name) return std::unexpected(repair_error());
    if (parsed.has_userinfo()) return std::unexpected(repair_error());
    // The lowercased host must equal an allow-list entry exactly; subdomains of an allowed host do
    // not match.
    const std::string host = core::ascii_lower(parsed.encoded_host());
    if (std::find(allowed_hosts.begin(), allowed_hosts.end(), host) == allowed_hosts.end())
        return std::unexpected(repair_error());
    if (parsed.has_port()) {
        const std::string_view port = parsed.port();
        // At most five digits, so the stoul below cannot overflow; an empty port, as in "host:",
        // passes.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::unexpected(repair_error());
        if (!port.empty() && std::stoul(std::string(port)) > 65535) return std::unexpected(repair_error());
    }
    // The result has the lowercased host, "/" for an empty path and dot segments removed.
    urls::url normal(parsed);
    normal.set_scheme_id(urls::scheme::https);
    normal.set_encoded_host(host);
    if (normal.encoded_path().empty()) normal.set_encoded_path("/");
    normal.normalize_path();
    return std::string(normal.buffer());
}

}  // namespace

std::expected<std::string, TunnelError> check_engine_download_url(std::string_view text,
                                                                  std::span<const std::string> allowed_hosts) {
    const std::string prepared = prepare_url_text(text);
    // Read as written or not at all: "host:x/a" or "127.0.0.1.example.com" would reach another host.
    if (!core::https::authority_ends_cleanly(prepared)) return std::unexpected(repair_error());
    auto parsed = urls::parse_uri(prepared);
    if (!parsed) return std::unexpected(repair_error());
    // boost.url calls can throw; any exception becomes the repair error.
    try {
        return check_url(*parsed, allowed_hosts);
    } catch (const std::exception&) {
        return std::unexpected(repair_error());
    }
}

namespace {

// The redirect target `location`, resolved against `current` and serialised; nothing when it cannot be
// resolved.
std::optional<std::string> resolve_location(std::string_view current, std::string_view location) {
    try {
        auto base = urls::parse_uri(current);
        if (!base) return std::nullopt;
        const std::string prepared = prepare_url_text(location);
        if (!core::https::authority_ends_cleanly(prepared)) return std::nullopt;
        auto reference = urls::parse_uri_reference(prepared);
        if (!reference) return std::nullopt;
        urls::url target;
        if (!urls::resolve(*base, *reference, target)) return std::nullopt;
        return std::string(target.buffer());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::expected<Bytes, TunnelError> download_engine_archive(std::string_view release_url,
                                                          std::span<const std::string> allowed_hosts,
                                                          const HttpGet& get, const HttpGetSettings& settings,
                                                          core::Sha256* archive_hasher) {
    auto current = check_engine_download_url(release_url, allowed_hosts);
    if (!current) return std::unexpected(current.error());
    const std::size_t cap = std::min(settings.body_limit, k_max_download);

    // hop counts redirects already followed; a redirect arriving once hop has reached
    // k_max_engine_redirects fails.
    for (int hop = 0;; ++hop) {
        std::optional<HttpResponseHead> head;
        std::optional<TunnelError> refused;
        Bytes body;
        HttpResponseHandler handler{
            .on_head =
                [&](const HttpResponseHead& h) {
                    // The head is kept even when the body is declined, because the code after get
                    // acts on its status and Location.
                    head = h;
                    if (is_redirect(h.status) || h.status < 200 || h.status > 299) return false;
                    // An announced length over the cap is refused before any body arrives.
                    if (h.content_length && *h.content_length > cap) {
                        refused = repair_error();
                        return false;
                    }
                    // An announced length within the cap is room taken once: the pieces then append
                    // without moving what came before.
                    if (h.content_length) {
                        // Safe to reserve in full, since the cap was checked just above.
                        body.reserve(static_cast<std::size_t>(*h.content_length));
                        engine_detail::prefer_huge_pages({body.data(), body.capacity()});
                    }
                    return true;
                },
            .on_body =
                [&](ByteSpan piece) {
                    std::size_t total = 0;
                    // Checked on every piece, so a response with no announced length or a wrong
                    // one still stops at the cap.
                    if (__builtin_add_overflow(body.size(), piece.size(), &total) || total > cap) {
                        refused = repair_error();
                        return false;
                    }
                    body.insert(body.end(), piece.begin(), piece.end());
                    if (archive_hasher) archive_hasher->update(piece);
                    return true;
                },
        };
        auto sent = get(*current, settings, handler);
        // A refusal recorded by a callback takes precedence over whatever get returned.
        if (refused) return std::unexpected(*refused);
        // A body over get's own limit counts as a repair refusal, not a network failure.
        if (!sent && sent.error().body_over_limit) return std::unexpected(repair_error());
        if (!sent || !head) return std::unexpected(network_error());

        if (is_redirect(head->status)) {
            if (hop >= k_max_engine_redirects) return std::unexpected(network_error());
            if (!head->location || !usable_location_bytes(*head->location)) return std::unexpected(network_error());
            auto resolved = resolve_location(*current, *head->location);
            // A Location that cannot be resolved gives the repair error, whereas a missing or
            // badly formed one gives a network error.
            if (!resolved) return std::unexpected(repair_error());
            auto checked = check_engine_download_url(*resolved, allowed_hosts);
            if (!checked) return std::unexpected(checked.error());
            // The redirect's body is dropped, since each hop starts with a fresh body.
            current = std::move(checked);
            continue;
        }
        // Any status that is neither a listed redirect nor 2xx fails as a network error.
        if (head->status < 200 || head->status > 299) return std::unexpected(network_error());
        return body;
    }
}

}  // namespace korvelant::runtime
