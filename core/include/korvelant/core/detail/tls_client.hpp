#pragma once

// The TLS client rules every connection of ours follows, for code that runs TLS over a stream of
// its own (the HTTPS client, the helper's tunnel probes): TLS 1.2 at least, the peer verified
// against the public roots built into the program plus one extra anchor that tests may add (never
// the system's store), SNI and the host-name check, or the address check for an IP literal.

#include <openssl/types.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace korvelant::core::tls {

struct ContextFree {
    void operator()(SSL_CTX* context) const noexcept;
};
using ClientContext = std::unique_ptr<SSL_CTX, ContextFree>;

// A client context with peer verification and the embedded roots, plus the certificates of
// `extra_trust_anchor_pem` when it is not empty. The English reason when it cannot be built.
std::expected<ClientContext, std::string> make_client_context(std::string_view extra_trust_anchor_pem);

// Makes the connection expect `host`: the server name sent and checked, or, for an address, the
// address checked and no server name sent.
std::expected<void, std::string> expect_host(SSL* ssl, const std::string& host, bool host_is_ip);

// The last OpenSSL error of this thread as text; the queue is cleared.
std::string openssl_error_text();

}  // namespace korvelant::core::tls
