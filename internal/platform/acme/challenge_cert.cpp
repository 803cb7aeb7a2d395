/*
 * Builds a short-lived self-signed certificate for one name, bound to a key authorization by its
 * digest. A fresh P-256 key is generated first, then the fields and the two extensions are filled
 * in, and the signature comes last because it covers all of them. The finished certificate and its
 * key leave together in a KeyPair; any earlier return releases both through their owning pointers.
 */
#include "internal/platform/acme/challenge_cert.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>

#include "internal/platform/tls/openssl_error.hpp"

namespace quorvane::acme {
namespace {

constexpr const char* kACMEIdentifierOID = "1.3.6.1.5.5.7.1.31";
constexpr long kValidSeconds = 7 * 24 * 60 * 60;

Error Failure(const char* what) {
    return Error{tls::OpenSSLError(what)};
}

// The extension's value is the DER of an OCTET STRING holding the digest.
bool AddACMEIdentifier(X509* cert, std::string_view keyAuthorization) {
    // Tag and length each take one byte, so the 32-byte digest starts at offset 2 and the whole
    // value is 34 bytes.
    unsigned char der[2 + SHA256_DIGEST_LENGTH] = {V_ASN1_OCTET_STRING, SHA256_DIGEST_LENGTH};
    SHA256(reinterpret_cast<const unsigned char*>(keyAuthorization.data()), keyAuthorization.size(),
           der + 2);
    ASN1_OBJECT* oid = OBJ_txt2obj(kACMEIdentifierOID, 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    X509_EXTENSION* ext = nullptr;
    if (oid && value && ASN1_OCTET_STRING_set(value, der, sizeof der)) {
        // The 1 marks the extension as critical. The call wraps `value` in the extension's own
        // OCTET STRING, which is why the inner one is encoded by hand.
        ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
    }
    const bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so the extension is freed on success too. These free functions
    // accept null, which covers a failure at any step above.
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
    return ok;
}

bool AddSubjectAltName(X509* cert, std::string_view name) {
    const std::string value = "DNS:" + std::string(name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate serves as both issuer and subject, as it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, value.c_str());
    const bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

}  // namespace

Result<tls::KeyPair> TLSALPNChallengeCertificate(std::string_view name,
                                                 std::string_view keyAuthorization) {
    tls::PKeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return Failure("cannot generate P-256 key");
    tls::X509Ptr cert(X509_new());
    if (!cert) return Failure("cannot allocate certificate");
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::time(nullptr)));
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // A common name may hold at most 64 characters. A longer name is cut here, but the subject
    // alternative name carries it in full.
    const std::string cn(name.substr(0, 64));
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), subject);
    const std::time_t now = std::time(nullptr);
    // Validity begins 60 seconds in the past, so a peer whose clock runs slightly behind does not
    // see a certificate from the future.
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 60) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + kValidSeconds)) {
        return Failure("cannot set validity");
    }
    X509_set_pubkey(cert.get(), key.get());
    if (!AddSubjectAltName(cert.get(), name) || !AddACMEIdentifier(cert.get(), keyAuthorization)) {
        return Failure("cannot add challenge certificate extensions");
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        return Failure("cannot sign challenge certificate");
    }
    tls::KeyPair pair;
    pair.chain.push_back(std::move(cert));
    pair.key = std::move(key);
    return pair;
}

}  // namespace quorvane::acme
