/*
 * Makes a new P-256 key and a self-signed server certificate in memory and returns them as a TLS
 * server configuration. generateSelfSignedCert creates the key, MakeCertificate fills in and signs
 * the certificate, and the pair is then encoded as PEM text and loaded from that text.
 */
#include "internal/engine/selfsigned.hpp"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>

#include "internal/platform/tls/openssl_error.hpp"
#include "internal/platform/tls/pem.hpp"
#include "internal/platform/tls/server_config.hpp"

namespace quorvane::engine {
namespace {

// 365 days, or 31,536,000 seconds; leap days are not considered.
constexpr long kValidSeconds = 365L * 24 * 60 * 60;

Error OpenSSLFailure(const char* what) {
    return Error{tls::OpenSSLError(what)};
}

// Builds an extension from its textual configuration form and appends it. The certificate is
// passed as both issuer and subject because it signs itself. X509_add_ext stores a copy, so `ext`
// is freed here whether or not the call succeeded.
bool AddExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Steps 2 and 3: the template, signed with the certificate's own key.
Result<tls::X509Ptr> MakeCertificate(EVP_PKEY* key) {
    tls::X509Ptr cert(X509_new());
    if (!cert) return OpenSSLFailure("cannot allocate certificate");
    X509_set_version(cert.get(), X509_VERSION_3);
    // The serial number is fixed, so certificates from separate runs share it along with the name,
    // and differ in key and validity.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // This pointer refers to the name inside the certificate, so adding an entry changes the
    // certificate directly and the pointer must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Quorvane Local Dev"), -1, -1,
                               0);
    // The name is copied, so this has to follow the entry added above. An issuer equal to the
    // subject is what makes the certificate self-issued.
    X509_set_issuer_name(cert.get(), name);
    const std::time_t notBefore = std::time(nullptr);
    const std::time_t notAfter = std::time(nullptr) + kValidSeconds;  // a second reading
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter)) {
        return OpenSSLFailure("cannot set validity");
    }
    // The certificate takes its own reference to the key; the caller keeps its ownership and can
    // still use the key afterwards.
    X509_set_pubkey(cert.get(), key);
    if (!AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE")) {
        return OpenSSLFailure("cannot add certificate extensions");
    }
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would invalidate it. X509_sign returns the signature's length, hence the comparison
    // with 0.
    if (X509_sign(cert.get(), key, EVP_sha256()) == 0) {
        return OpenSSLFailure("cannot sign certificate");
    }
    return cert;
}

}  // namespace

Result<std::shared_ptr<tls::ServerConfig>> generateSelfSignedCert() {
    tls::PKeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return OpenSSLFailure("cannot generate P-256 key");
    auto cert = MakeCertificate(key.get());
    if (!cert) return cert.error();
    // Steps 4 and 5: the certificate as "CERTIFICATE" and the key in SEC 1 form as
    // "EC PRIVATE KEY", neither with PEM headers.
    tls::KeyPair pair;
    // The certificate and key move into `pair`, which frees them on return; the configuration is
    // built from the two PEM texts alone.
    pair.chain.push_back(std::move(*cert));
    pair.key = std::move(key);
    const std::string certPEM = tls::EncodeChainPEM(pair);
    if (certPEM.empty()) return OpenSSLFailure("cannot encode certificate");
    const std::string keyPEM = tls::EncodeKeyPEM(pair, tls::KeyForm::Traditional);
    if (keyPEM.empty()) return OpenSSLFailure("cannot encode private key");
    // Step 6: loaded exactly as inline PEM text is.
    return tls::ServerConfig::FromPEM(certPEM, keyPEM);
}

}  // namespace quorvane::engine
