/*
 * Encodes a certificate request for one DNS name as DER, signed with the caller's key. The name
 * goes only into the subject alternative name extension, and the subject stays empty. The key is
 * borrowed and remains the caller's.
 */
#include "internal/platform/acme/csr.hpp"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "internal/platform/tls/openssl_error.hpp"

namespace quorvane::acme {

Result<std::string> CertificateRequestDER(std::string_view name, EVP_PKEY* key) {
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), &X509_REQ_free);
    if (!req) return Error{tls::OpenSSLError("cannot allocate certificate request")};
    X509_REQ_set_version(req.get(), X509_REQ_VERSION_1);
    const std::string value = "DNS:" + std::string(name);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str());
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    // A successful push hands `san` to the stack, whose pop_free below then releases it.
    bool ok = san && exts && sk_X509_EXTENSION_push(exts, san) > 0;
    if (!ok) X509_EXTENSION_free(san);  // not taken by the stack
    ok = ok && X509_REQ_add_extensions(req.get(), exts) == 1;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!ok) return Error{tls::OpenSSLError("cannot add the name to the certificate request")};
    // Signing comes after the extensions and public key are set, since it covers both.
    if (X509_REQ_set_pubkey(req.get(), key) != 1 ||
        X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
        return Error{tls::OpenSSLError("cannot sign certificate request")};
    }
    // With a null pointer, i2d_X509_REQ allocates the buffer itself, so it is copied and then
    // freed here.
    unsigned char* der = nullptr;
    const int len = i2d_X509_REQ(req.get(), &der);
    if (len <= 0) return Error{tls::OpenSSLError("cannot encode certificate request")};
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

}  // namespace quorvane::acme
