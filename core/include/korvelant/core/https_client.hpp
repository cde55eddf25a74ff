#pragma once

// The one HTTPS client of the system. Each caller builds its own `Client` with its own settings
// (time limits, User-Agent, body cap); TLS trusts only the public root set built into the program
// (plus one extra anchor that tests may add), with SNI and host-name checks, TLS 1.2 at least, no
// proxy from the environment and no OpenSSL configuration file. Redirects are never followed: a 3xx
// answer comes back like any other, and callers that follow redirects do so themselves.
//
// `send` blocks the calling thread (it runs its own event loop); code on the asynchronous runtime
// uses `async_send` from https_async.hpp instead.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvelant/core/secret.hpp"

namespace korvelant::core::https {

// Initialises OpenSSL without reading its configuration file. The first initialisation in the
// process decides this, so programs call it first thing in main(); `Client::create` calls it too.
void init_tls_library() noexcept;

struct Header {
    std::string name;
    SecretString value;  // may carry a token
};

struct Response;

struct Request {
    std::string method = "GET";
    std::string url;  // absolute https URL
    // Sent after the client's own Host, Accept, User-Agent and Content-Length, which callers may not
    // give themselves. Names must be tokens; values may hold no control byte but TAB and no DEL.
    std::vector<Header> headers;
    SecretString body;  // sent with its Content-Length when not empty, or when the method is POST or PUT
    // Called with the status and headers (no body yet) once the answer's head has arrived; when it
    // answers false the body is left unread and the response comes back without it.
    std::function<bool(const Response& head)> on_head;
    // When set, a body that is read is not collected into the response: each piece goes to this
    // function as it arrives, in order, straight from the connection's read buffer. Answering false
    // stops reading; the response then comes back without the rest. For large public bodies (a
    // download), which need neither a secret buffer nor a copy of their own.
    std::function<bool(std::span<const std::uint8_t> piece)> on_body;
};

struct Response {
    std::uint16_t status = 0;
    // Every header in arrival order, with the value's bytes as received.
    std::vector<std::pair<std::string, std::string>> headers;
    SecretString body;
    // Where the answer came from: the request URL, as redirects are never followed.
    std::string url;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string_view> header(std::string_view name) const noexcept;
};

enum class ErrorKind : std::uint8_t {
    invalid_request,  // URL, method or header refused before anything was sent
    resolve,          // the host name did not resolve
    connect,          // no TCP connection
    tls,              // handshake or certificate check failed
    timeout,          // a time limit ran out
    send,             // writing the request failed
    receive,          // the answer was cut off or malformed
    body_too_large,   // the body passed the caller's cap
};

struct Error {
    ErrorKind kind;
    std::string text;  // English, for logs and internal error values
};

struct Settings {
    // From the start of the call through name resolution, TCP connect and the TLS handshake.
    std::chrono::milliseconds connect_limit{std::chrono::seconds{8}};
    // The whole call: connection, request, answer head and the whole body.
    std::chrono::milliseconds total_limit{std::chrono::seconds{15}};
    std::optional<std::string> user_agent;  // none: no User-Agent header
    std::string accept = "*/*";
    std::optional<std::size_t> body_limit;  // none: only the time limit bounds the body
    // Tests only: one more trusted root (PEM), and a map from a host name to the loopback address
    // to connect to instead of resolving it. Production code leaves both empty.
    std::string extra_trust_anchor_pem;
    std::function<std::optional<std::string>(std::string_view host)> address_override;
};

class Client {
public:
    // Fails only when the TLS context cannot be built (an extra anchor that is not a certificate).
    static std::expected<Client, Error> create(Settings settings);

    std::expected<Response, Error> send(const Request& request) const;

    const Settings& settings() const noexcept;

    struct Impl;

private:
    friend struct ClientAccess;
    explicit Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// Whether the text after a URL's authority is read as it is written: nothing, or a '/', '?' or '#'.
// The URL parser ends a host at the longest IPv4 prefix or a port at its last digit and moves the
// rest into the path ("https://127.0.0.1.example.com" would reach 127.0.0.1), where a browser would
// read one whole name; every URL the programs connect to or hand on is checked with this first.
// A text without an authority, or that forms no URL, passes: its own readers refuse it.
bool authority_ends_cleanly(std::string_view url);

// The origin of an absolute URL: the scheme and host lower-cased (addresses in their usual text,
// IPv6 without brackets), and the port, the scheme's default (443 for https, 80 for http) standing
// in where none is given. Nothing when the text is not an absolute URL or its authority is not read
// as written (`authority_ends_cleanly`). A URL without a host gives
// an empty host, which equals no other origin.
struct UrlOrigin {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    bool same_as(const UrlOrigin& other) const noexcept {
        return !host.empty() && scheme == other.scheme && host == other.host && port == other.port;
    }
};
std::optional<UrlOrigin> url_origin(std::string_view url);

// The one text form of an absolute URL with a host: scheme and host in lower case, addresses in
// their usual text (IPv6 in brackets), the scheme's default port left out, "/" for an empty path;
// user information, path, query and fragment as written. Nothing for any other text.
std::optional<std::string> normalised_url(std::string_view url);

// A header value the client would send: no control byte but TAB, and no DEL.
bool is_valid_header_value(std::string_view value) noexcept;

}  // namespace korvelant::core::https
