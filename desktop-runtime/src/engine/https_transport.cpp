/*
 * Adapts the core HTTPS client to the runtime's HttpGet callable. make_https_get captures an
 * HttpConnector and returns a lambda that builds a fresh client on each call from the caller's
 * timeouts, user agent and body limit plus the connector's extra trust anchor. It rewrites the URL
 * for loopback hosts and streams the answer to an HttpResponseHandler. response_head reduces a
 * client response to its status, Location and a parsed Content-Length before the handler sees it.
 * The connector's loopback map is used twice: once to change the URL's port, and once, through
 * address_override, to supply the address for the host name.
 */
#include "korvelant/runtime/engine/https_transport.hpp"

#include <boost/url.hpp>

#include <charconv>

#include "korvelant/core/https_client.hpp"

namespace korvelant::runtime {

namespace https = core::https;

namespace {

// Accepts only a complete unsigned decimal number. A missing or empty header, a sign, trailing
// text or a value past uint64 gives nullopt, so "1024" gives 1024 and "1024x" gives nothing.
std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// The URL to send: unchanged, or with the port of a loopback stand-in for its host.
std::optional<std::string> routed_url(std::string_view url, const HttpConnector& connector) {
    // With no loopback entries the URL is passed through without parsing, so even an unparsable
    // URL reaches the client unchanged.
    if (connector.loopback.empty()) return std::string(url);
    auto parsed = boost::urls::parse_uri(url);
    // A URL that does not parse as a URI is refused only when loopback routing is active.
    if (!parsed) return std::nullopt;
    // The lookup uses the host as it is encoded in the URL, so it must match the map key byte for
    // byte.
    const auto found = connector.loopback.find(std::string_view(parsed->encoded_host()));
    if (found == connector.loopback.end()) return std::string(url);
    boost::urls::url routed(*parsed);
    // Only the port is replaced, taken from the entry's second member; the host, path and query
    // stay as they were.
    routed.set_port_number(found->second.second);
    return std::string(routed.buffer());
}

}  // namespace

// Location is copied only when present. A missing or malformed Content-Length leaves
// content_length empty rather than zero.
HttpResponseHead response_head(const https::Response& answer) {
    HttpResponseHead head;
    head.status = answer.status;
    if (auto location = answer.header("Location")) head.location = std::string(*location);
    head.content_length = parse_content_length(answer.header("Content-Length"));
    return head;
}

HttpGet make_https_get(HttpConnector connector) {
    // The connector is moved into the lambda, so every request made through the returned HttpGet
    // reads the same loopback map and trust anchor.
    return [connector = std::move(connector)](std::string_view url, const HttpGetSettings& settings,
                                              HttpResponseHandler& handler) -> std::expected<void, HttpGetFailure> {
        https::Settings client_settings;
        client_settings.connect_limit = settings.connect_timeout;
        client_settings.total_limit = settings.total_timeout;
        client_settings.user_agent = settings.user_agent;
        client_settings.body_limit = settings.body_limit;
        client_settings.extra_trust_anchor_pem = connector.extra_trust_anchor_pem;
        if (!connector.loopback.empty()) {
            // The override refers to the connector held by this lambda, which lives as long as the
            // returned HttpGet. It returns nullopt for a host absent from the map.
            client_settings.address_override = [&connector](std::string_view host) -> std::optional<std::string> {
                const auto found = connector.loopback.find(host);
                if (found == connector.loopback.end()) return std::nullopt;
                return found->second.first;
            };
        }
        auto client = https::Client::create(std::move(client_settings));
        if (!client) return std::unexpected(HttpGetFailure{"HTTP client cannot be built: " + client.error().text});

        https::Request request;
        // Parsing or string building in routed_url may throw; any exception becomes the same
        // routing failure as an unparsable URL.
        try {
            auto target = routed_url(url, connector);
            if (!target) return std::unexpected(HttpGetFailure{"URL cannot be routed"});
            request.url = std::move(*target);
        } catch (const std::exception&) {
            return std::unexpected(HttpGetFailure{"URL cannot be routed"});
        }
        // The caller decides from the head alone whether the body is read at all: a redirect's or a
        // refused answer's body is left unread, however it is sent.
        request.on_head = [&handler](const https::Response& answer) { return handler.on_head(response_head(answer)); };
        // The archive is public: its pieces go straight to the caller, never into a buffer here.
        request.on_body = [&handler](ByteSpan piece) { return handler.on_body(piece); };
        // A failed send carries the client's message. The flag is set only for
        // ErrorKind::body_too_large, so the caller can tell an over-limit body apart from other
        // failures.
        const auto response = client->send(request);
        if (!response) {
            return std::unexpected(HttpGetFailure{
                response.error().text, response.error().kind == https::ErrorKind::body_too_large});
        }
        return {};
    };
}

}  // namespace korvelant::runtime
