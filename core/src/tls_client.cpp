#include "korvelant/core/detail/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "korvelant/core/https_client.hpp"
#include "public_roots.hpp"

namespace korvelant::core::tls {

namespace {

// Adds every certificate of a PEM text to the store; answers how many.
std::size_t add_pem_certificates(X509_STORE* store, std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return 0;
    std::size_t added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the text reads as "no start line"
    return added;
}

}  // namespace

void ContextFree::operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

std::expected<ClientContext, std::string> make_client_context(std::string_view extra_trust_anchor_pem) {
    https::init_tls_library();
    ClientContext context{SSL_CTX_new(TLS_client_method())};
    if (!context) return std::unexpected("cannot create a TLS context: " + openssl_error_text());
    if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
        return std::unexpected("cannot require TLS 1.2: " + openssl_error_text());
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // OpenSSL frees its record buffers with free(), which the programs' zeroing operator delete
    // never sees: without this, a decrypted answer (tokens and all) stays in freed heap memory.
    SSL_CTX_set_options(context.get(), SSL_OP_CLEANSE_PLAINTEXT);
    X509_STORE* store = SSL_CTX_get_cert_store(context.get());
    const std::string_view roots{reinterpret_cast<const char*>(k_embedded_bytes), k_embedded_size};
    if (add_pem_certificates(store, roots) == 0) return std::unexpected(std::string{"no built-in root certificates"});
    if (!extra_trust_anchor_pem.empty() && add_pem_certificates(store, extra_trust_anchor_pem) == 0) {
        return std::unexpected(std::string{"the extra trust anchor holds no certificate"});
    }
    return context;
}

std::expected<void, std::string> expect_host(SSL* ssl, const std::string& host, bool host_is_ip) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (host_is_ip) {
        // No SNI for an address; the certificate must name the address itself.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
            return std::unexpected("cannot set the expected address: " + openssl_error_text());
        }
        return {};
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
        return std::unexpected("cannot set the expected host name: " + openssl_error_text());
    }
    return {};
}

}  // namespace korvelant::core::tls
