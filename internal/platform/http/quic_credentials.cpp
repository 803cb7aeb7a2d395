#include "internal/platform/http/quic_credentials.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <string>

#include "internal/platform/tls/server_config.hpp"

namespace quorvane::http {
namespace {

// QUIC forbids the TLS 1.3 middlebox compatibility mode and anything older than TLS 1.3.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

struct BIOFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

std::string Drain(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The configuration's chain (leaf first) and key as PEM, as GnuTLS reads them.
Result<std::pair<std::string, std::string>> ExportPEM(SSL_CTX* ctx) {
    X509* leaf = SSL_CTX_get0_certificate(ctx);
    EVP_PKEY* key = SSL_CTX_get0_privatekey(ctx);
    if (!leaf || !key) return Error{"TLS configuration has no certificate"};
    std::unique_ptr<BIO, BIOFree> certs(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BIOFree> keys(BIO_new(BIO_s_mem()));
    bool ok = certs && keys && PEM_write_bio_X509(certs.get(), leaf) == 1;
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(ctx, &chain);
    for (int i = 0; ok && chain && i < sk_X509_num(chain); ++i) {
        ok = PEM_write_bio_X509(certs.get(), sk_X509_value(chain, i)) == 1;
    }
    ok =
        ok && PEM_write_bio_PrivateKey(keys.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (!ok) return Error{"cannot encode the certificate for QUIC"};
    return std::pair{Drain(certs.get()), Drain(keys.get())};
}

gnutls_datum_t Datum(const std::string& text) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
            static_cast<unsigned>(text.size())};
}

}  // namespace

Result<std::shared_ptr<QuicCredentials>> QuicCredentials::From(tls::ServerConfig& config) {
    auto pem = ExportPEM(config.Context().native_handle());
    if (!pem) return pem.error();
    std::shared_ptr<QuicCredentials> creds(new QuicCredentials());
    if (int rv = gnutls_certificate_allocate_credentials(&creds->cred_); rv != 0) {
        return Error{gnutls_strerror(rv)};
    }
    const gnutls_datum_t cert = Datum(pem->first), key = Datum(pem->second);
    if (int rv = gnutls_certificate_set_x509_key_mem2(creds->cred_, &cert, &key,
                                                      GNUTLS_X509_FMT_PEM, nullptr, 0);
        rv < 0) {
        return Error{std::string("cannot load the certificate for QUIC: ") + gnutls_strerror(rv)};
    }
    if (int rv = gnutls_priority_init(&creds->priority_, kPriority, nullptr); rv != 0) {
        return Error{gnutls_strerror(rv)};
    }
    return creds;
}

QuicCredentials::~QuicCredentials() {
    if (priority_) gnutls_priority_deinit(priority_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

gnutls_session_t QuicCredentials::NewSession() const {
    gnutls_session_t session = nullptr;
    if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET |
                                  GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
        return nullptr;
    }
    static const gnutls_datum_t kH3 = {reinterpret_cast<unsigned char*>(const_cast<char*>("h3")),
                                       2};
    if (gnutls_priority_set(session, priority_) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(session) != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred_) != 0 ||
        gnutls_alpn_set_protocols(session, &kH3, 1, GNUTLS_ALPN_MANDATORY) != 0) {
        gnutls_deinit(session);
        return nullptr;
    }
    return session;
}

}  // namespace quorvane::http
