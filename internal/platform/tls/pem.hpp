#pragma once
// PEM key pairs: a certificate chain (leaf first) and the private key that matches the leaf.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/result.hpp"

namespace quorvane::tls {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct KeyPair {
    std::vector<X509Ptr> chain;  // leaf first
    PKeyPtr key;
};

// Every "CERTIFICATE" block of certPEM in order (other block types are skipped); the first
// private-key block of keyPEM ("RSA PRIVATE KEY", "EC PRIVATE KEY" or PKCS #8
// "PRIVATE KEY"), which must match the leaf's public key.
Result<KeyPair> LoadKeyPairPEM(std::string_view certPEM, std::string_view keyPEM);

enum class KeyForm {
    PKCS8,        // "PRIVATE KEY"
    Traditional,  // the key type's own: "EC PRIVATE KEY" (SEC 1) for an EC key
};

// The chain as "CERTIFICATE" blocks, leaf first, and the key as one block of `form`, without
// PEM headers: the forms LoadKeyPairPEM reads back. Empty where OpenSSL fails to encode.
std::string EncodeChainPEM(const KeyPair& pair);
std::string EncodeKeyPEM(const KeyPair& pair, KeyForm form = KeyForm::PKCS8);

}  // namespace quorvane::tls
