/*
 * Sends one HTTPS request per call over a fresh TLS connection: send_checked parses the URL into a
 * Target, refuses bad methods, headers and client settings, builds the request head, then finds
 * endpoints from a literal IP, an address override or a name lookup on its own thread, and hands
 * them to Impl::exchange for connect, handshake, write and read. Connect and handshake share a
 * connect deadline that never lies past the overall deadline, which also bounds writing and
 * reading. async_send turns any exception into an Error, and Client::send runs the same coroutine
 * on a private io_context for blocking callers. The URL helpers url_origin and normalised_url
 * share the parsing rules used for targets.
 */
#include "korvelant/core/https_client.hpp"

#include <netdb.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "korvelant/core/detail/https_answer.hpp"
#include "korvelant/core/detail/tls_client.hpp"
#include "korvelant/core/https_async.hpp"
#include "korvelant/core/text.hpp"

namespace korvelant::core::https {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);

// The token characters of HTTP: letters, digits and the listed symbols; space, ':' and control
// bytes are not among them.
bool is_tchar(char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view{"!#$%&'*+-.^_`|~"}.find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar);
}

std::unexpected<Error> fail(ErrorKind kind, std::string text) { return std::unexpected(Error{kind, std::move(text)}); }

// Where a request goes, taken apart once before anything is sent.
struct Target {
    std::string host;        // as written in the URL, without brackets
    bool host_is_ip = false;
    std::uint16_t port = 443;
    std::string host_header;  // host, brackets for IPv6, ":port" when not 443
    std::string path;         // origin-form: path and query
};

std::expected<Target, Error> parse_target(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !authority_ends_cleanly(url)) return fail(ErrorKind::invalid_request, "invalid URL");
    const auto& u = *parsed;
    if (!equals_ignoring_case(u.scheme(), "https")) return fail(ErrorKind::invalid_request, "URL scheme is not https");
    Target t;
    switch (u.host_type()) {
        case boost::urls::host_type::name:
            t.host = std::string{u.encoded_host()};
            // A '%' in the encoded host is a percent escape, refused so the host is not decoded
            // and compared in two forms.
            if (t.host.empty() || t.host.find('%') != std::string::npos) {
                return fail(ErrorKind::invalid_request, "invalid URL host");
            }
            break;
        case boost::urls::host_type::ipv4:
            t.host = u.host_ipv4_address().to_string();
            t.host_is_ip = true;
            break;
        case boost::urls::host_type::ipv6:
            t.host = u.host_ipv6_address().to_string();
            t.host_is_ip = true;
            break;
        default: return fail(ErrorKind::invalid_request, "invalid URL host");
    }
    if (u.has_port() && !u.port().empty()) {
        if (u.port_number() == 0) return fail(ErrorKind::invalid_request, "invalid URL port");
        t.port = u.port_number();
    }
    // For example host ::1 with port 8443 gives "[::1]:8443", while example.com on 443 gives just
    // "example.com".
    t.host_header = u.host_type() == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
    if (t.port != 443) t.host_header += ":" + std::to_string(t.port);
    t.path = std::string{u.encoded_path()};
    if (t.path.empty()) t.path = "/";
    if (u.has_query()) t.path += "?" + std::string{u.encoded_query()};
    return t;
}

// Name resolution cannot be cancelled: it runs on its own thread, and the caller stops waiting at
// its deadline and lets the lookup finish on its own. The waiting side only polls a flag, so the
// lookup thread never touches an executor that may be gone by the time it finishes.
struct Lookup {
    std::mutex mutex;
    bool finished = false;
    int status = 0;
    std::vector<tcp::endpoint> endpoints;
};

constexpr auto k_lookup_poll = std::chrono::milliseconds{2};

asio::awaitable<std::expected<std::vector<tcp::endpoint>, Error>> resolve(std::string host, std::uint16_t port,
                                                                           steady::time_point deadline) {
    auto lookup = std::make_shared<Lookup>();
    // The thread holds its own copy of the shared Lookup, so the result has somewhere to go even
    // after the waiting coroutine has given up and returned.
    std::thread{[lookup, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        const int status = getaddrinfo(host.c_str(), nullptr, &hints, &result);
        std::vector<tcp::endpoint> endpoints;
        for (addrinfo* ai = result; status == 0 && ai != nullptr; ai = ai->ai_next) {
            tcp::endpoint endpoint;
            // An address longer than the endpoint can hold is skipped rather than cut off.
            if (ai->ai_addrlen > endpoint.capacity()) continue;
            std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
            endpoint.resize(ai->ai_addrlen);
            // The lookup is made without a service, so the port is set on each endpoint here.
            endpoint.port(port);
            endpoints.push_back(endpoint);
        }
        if (result != nullptr) freeaddrinfo(result);
        // The result is published in one step under the mutex, and finished becomes true only with
        // status and endpoints in place.
        std::lock_guard lock{lookup->mutex};
        lookup->finished = true;
        lookup->status = status;
        lookup->endpoints = std::move(endpoints);
    }}.detach();

    asio::steady_timer timer{co_await asio::this_coro::executor};
    for (;;) {
        {
            std::lock_guard lock{lookup->mutex};
            if (lookup->finished) {
                if (lookup->status != 0 || lookup->endpoints.empty()) {
                    co_return fail(ErrorKind::resolve,
                                   "could not resolve host: " + std::string{gai_strerror(lookup->status)});
                }
                co_return std::move(lookup->endpoints);
            }
        }
        const auto now = steady::now();
        // For example, with a deadline 5 ms away the coroutine checks the flag at about 0, 2 and 4
        // ms, then sleeps the last millisecond and reports a timeout.
        if (now >= deadline) co_return fail(ErrorKind::timeout, "name resolution timed out");
        timer.expires_at(std::min(deadline, now + k_lookup_poll));
        co_await timer.async_wait(k_tuple);
    }
}

// The override text must be a plain IP address; a host name here is refused, not resolved.
std::expected<std::vector<tcp::endpoint>, Error> literal_endpoint(const std::string& address, std::uint16_t port) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) return fail(ErrorKind::invalid_request, "address override is not an IP address");
    return std::vector<tcp::endpoint>{tcp::endpoint{ip, port}};
}

}  // namespace

void init_tls_library() noexcept {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
}

// True when there is no authority at all; otherwise the path after it must be empty or start with
// '/'.
bool authority_ends_cleanly(std::string_view url) {
    const auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed || !parsed->has_authority()) return true;
    const std::string_view path = parsed->encoded_path();
    return path.empty() || path.front() == '/';
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !authority_ends_cleanly(url)) return std::nullopt;
    const auto& u = *parsed;
    UrlOrigin origin;
    // Scheme and named host are lower-cased; an IP host takes the library's text form; any other
    // host type leaves the host empty.
    origin.scheme = ascii_lower(u.scheme());
    switch (u.host_type()) {
        case boost::urls::host_type::name:
            origin.host = ascii_lower(u.host());
            break;
        case boost::urls::host_type::ipv4: origin.host = u.host_ipv4_address().to_string(); break;
        case boost::urls::host_type::ipv6: origin.host = u.host_ipv6_address().to_string(); break;
        default: break;
    }
    if (u.has_port() && !u.port().empty()) {
        if (u.port_number() == 0) return std::nullopt;
        origin.port = u.port_number();
    } else if (origin.scheme == "https") {
        // A missing or empty port takes the scheme default, 443 for https and 80 for http; any
        // other scheme keeps no port.
        origin.port = 443;
    } else if (origin.scheme == "http") {
        origin.port = 80;
    }
    return origin;
}

std::optional<std::string> normalised_url(std::string_view url) {
    const auto origin = url_origin(url);
    // A URL without a host has no normalised form; since url_origin succeeded, the second parse
    // below always has a value.
    if (!origin || origin->host.empty()) return std::nullopt;
    const auto parsed = boost::urls::parse_uri(url);
    const auto& u = *parsed;
    std::string out = origin->scheme + "://";
    if (u.has_userinfo()) {
        out += u.encoded_userinfo();
        out += '@';
    }
    out += u.host_type() == boost::urls::host_type::ipv6 ? "[" + origin->host + "]" : origin->host;
    const bool default_port = (origin->scheme == "https" && origin->port == 443) ||
                              (origin->scheme == "http" && origin->port == 80);
    if (origin->port && !default_port) out += ":" + std::to_string(*origin->port);
    out += u.encoded_path().empty() ? std::string_view{"/"} : std::string_view{u.encoded_path()};
    if (u.has_query()) {
        out += '?';
        out += u.encoded_query();
    }
    if (u.has_fragment()) {
        out += '#';
        out += u.encoded_fragment();
    }
    return out;
}

// Refuses control bytes other than tab, and DEL; bytes from 0x80 up pass.
bool is_valid_header_value(std::string_view value) noexcept {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

// The first header whose name matches, ignoring case, wins when a name repeats.
std::optional<std::string_view> Response::header(std::string_view name) const noexcept {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_case(key, name)) return std::string_view{value};
    }
    return std::nullopt;
}

struct Client::Impl {
    Settings settings;
    // Mutable because building a TLS stream needs a non-const context while exchange is const.
    mutable asio::ssl::context tls;

    Impl(Settings s, SSL_CTX* ctx) : settings(std::move(s)), tls(ctx) {}

    asio::awaitable<std::expected<Response, Error>> exchange(const Request& request, const Target& target,
                                                             std::vector<tcp::endpoint> endpoints,
                                                             const SecretString& head,
                                                             steady::time_point connect_deadline,
                                                             steady::time_point deadline) const;
};

asio::awaitable<std::expected<Response, Error>> Client::Impl::exchange(const Request& request, const Target& target,
                                                                       std::vector<tcp::endpoint> endpoints,
                                                                       const SecretString& head,
                                                                       steady::time_point connect_deadline,
                                                                       steady::time_point deadline) const {
    auto executor = co_await asio::this_coro::executor;
    beast::ssl_stream<beast::tcp_stream> stream{executor, tls};
    auto& tcp_layer = beast::get_lowest_layer(stream);

    SSL* ssl = stream.native_handle();
    // The expected host is set on the connection before connecting, so the certificate is checked
    // against the URL's host rather than the address used.
    if (auto expected = tls::expect_host(ssl, target.host, target.host_is_ip); !expected) {
        co_return fail(ErrorKind::tls, std::move(expected.error()));
    }

    // The same connect deadline bounds connect and handshake together, so a slow connect leaves
    // less time for the handshake.
    tcp_layer.expires_at(connect_deadline);
    auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, k_tuple);
    if (connect_error == beast::error::timeout) co_return fail(ErrorKind::timeout, "connect timed out");
    if (connect_error) co_return fail(ErrorKind::connect, "connect failed: " + connect_error.message());

    tcp_layer.expires_at(connect_deadline);
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, k_tuple);
    if (handshake_error == beast::error::timeout) co_return fail(ErrorKind::timeout, "TLS handshake timed out");
    if (handshake_error) {
        std::string text = "TLS handshake failed: " + handshake_error.message();
        const long verify = SSL_get_verify_result(ssl);
        // The certificate verification result is added when it names a failure, since the
        // handshake error alone may not say why.
        if (verify != X509_V_OK) text += " (" + std::string{X509_verify_cert_error_string(verify)} + ")";
        co_return fail(ErrorKind::tls, std::move(text));
    }

    tcp_layer.expires_at(deadline);
    // Head and body go out as one gather write, with the body only when there is one.
    std::vector<asio::const_buffer> buffers{asio::buffer(head.data(), head.size())};
    if (!request.body.empty()) buffers.push_back(asio::buffer(request.body.data(), request.body.size()));
    auto [write_error, written] = co_await asio::async_write(stream, buffers, k_tuple);
    (void)written;
    if (write_error == beast::error::timeout) co_return fail(ErrorKind::timeout, "sending the request timed out");
    if (write_error) co_return fail(ErrorKind::send, "sending the request failed: " + write_error.message());

    auto response = co_await detail::read_answer(stream, request, settings.body_limit);
    if (!response) co_return std::unexpected(std::move(response.error()));
    beast::error_code ignored;
    // Shutdown and close errors are ignored: the answer has already been read.
    tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_layer.socket().close(ignored);
    co_return std::move(*response);
}

std::expected<Client, Error> Client::create(Settings settings) {
    auto context = tls::make_client_context(settings.extra_trust_anchor_pem);
    if (!context) return fail(ErrorKind::tls, std::move(context.error()));
    // From here on the asio context owns the OpenSSL one.
    auto impl = std::make_shared<Impl>(std::move(settings), context->release());
    return Client{std::move(impl)};
}

const Settings& Client::settings() const noexcept { return impl_->settings; }

// Lets the free functions below reach a client's private Impl.
struct ClientAccess {
    static const std::shared_ptr<const Client::Impl>& impl(const Client& client) { return client.impl_; }
};

namespace {

asio::awaitable<std::expected<Response, Error>> send_checked(std::shared_ptr<const Client::Impl> impl, Request request) {
    const auto& settings = impl->settings;
    const auto start = steady::now();
    const auto deadline = start + settings.total_limit;
    // For example, a connect limit of 5 s and a total limit of 30 s give a connect deadline 5 s
    // after start, while a total limit of 3 s pulls it in to 3 s.
    const auto connect_deadline = std::min(deadline, start + settings.connect_limit);

    // Everything that can be refused is refused before the first packet.
    auto target = parse_target(request.url);
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (!is_token(request.method)) co_return fail(ErrorKind::invalid_request, "invalid request method");
    for (const auto& header : request.headers) {
        if (!is_token(header.name)) co_return fail(ErrorKind::invalid_request, "invalid header name");
        if (!is_valid_header_value(header.value.view())) {
            co_return fail(ErrorKind::invalid_request, "invalid value for header " + header.name);
        }
        // Headers the client writes itself may not be supplied by the caller, so none can appear
        // twice or contradict the body length.
        for (std::string_view own : {"host", "content-length", "transfer-encoding", "user-agent", "accept"}) {
            if (equals_ignoring_case(header.name, own)) {
                co_return fail(ErrorKind::invalid_request, "header " + header.name + " is set by the client");
            }
        }
    }
    if (!is_valid_header_value(settings.accept) || (settings.user_agent && !is_valid_header_value(*settings.user_agent))) {
        co_return fail(ErrorKind::invalid_request, "invalid client header");
    }

    // Built in a SecretString because header values may carry secrets such as tokens.
    SecretString head;
    head.append(request.method);
    head.append(" ");
    head.append(target->path);
    head.append(" HTTP/1.1\r\nHost: ");
    head.append(target->host_header);
    head.append("\r\n");
    if (!settings.accept.empty()) {
        head.append("Accept: ");
        head.append(settings.accept);
        head.append("\r\n");
    }
    if (settings.user_agent) {
        head.append("User-Agent: ");
        head.append(*settings.user_agent);
        head.append("\r\n");
    }
    // POST and PUT always send a length, so an empty POST carries "Content-Length: 0".
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        head.append("Content-Length: ");
        head.append(std::to_string(request.body.size()));
        head.append("\r\n");
    }
    for (const auto& header : request.headers) {
        head.append(header.name);
        head.append(": ");
        head.append(header.value.view());
        head.append("\r\n");
    }
    head.append("\r\n");

    std::expected<std::vector<tcp::endpoint>, Error> endpoints = fail(ErrorKind::resolve, "no address");
    std::optional<std::string> override_address;
    // The override is consulted only for host names; an IP literal in the URL always goes straight
    // to that address.
    if (!target->host_is_ip && settings.address_override) override_address = settings.address_override(target->host);
    if (target->host_is_ip) {
        endpoints = literal_endpoint(target->host, target->port);
    } else if (override_address) {
        endpoints = literal_endpoint(*override_address, target->port);
    } else {
        // Name resolution is bounded by the connect deadline, not the overall one.
        endpoints = co_await resolve(target->host, target->port, connect_deadline);
    }
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
    co_return co_await impl->exchange(request, *target, std::move(*endpoints), head, connect_deadline, deadline);
}

}  // namespace

// The client is taken by value so its Impl stays alive for the whole exchange.
asio::awaitable<std::expected<Response, Error>> async_send(Client client, Request request) {
    // Nothing thrown inside the exchange leaves this module.
    try {
        co_return co_await send_checked(ClientAccess::impl(client), std::move(request));
    } catch (const std::exception& e) {
        co_return fail(ErrorKind::receive, std::string{"HTTPS exchange failed: "} + e.what());
    }
}

std::expected<Response, Error> Client::send(const Request& request) const {
    // A private context with a concurrency hint of one runs the whole exchange on the calling
    // thread, which blocks until it finishes.
    asio::io_context context{1};
    std::optional<std::expected<Response, Error>> outcome;
    asio::co_spawn(context, async_send(*this, request),
                   [&](std::exception_ptr error, std::expected<Response, Error> result) {
                       if (error) {
                           outcome = fail(ErrorKind::receive, "unexpected failure in the HTTPS exchange");
                       } else {
                           outcome = std::move(result);
                       }
                   });
    try {
        context.run();
    } catch (const std::exception& e) {
        return fail(ErrorKind::receive, std::string{"HTTPS exchange failed: "} + e.what());
    }
    // If run returns before the completion handler was called, no result was produced and that is
    // reported as an error.
    if (!outcome) return fail(ErrorKind::receive, "the HTTPS exchange did not finish");
    return std::move(*outcome);
}

}  // namespace korvelant::core::https
