/*
 * Converts key pairs between PEM text and OpenSSL objects. Loading parses the chain, then the key,
 * and accepts the pair only if the key matches the first certificate; encoding writes into a
 * memory BIO and copies the text out. Owning pointers and Block release OpenSSL's allocations on
 * every return path.
 */
#include "internal/platform/tls/pem.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>

#include "internal/platform/tls/openssl_error.hpp"

namespace quorvane::tls {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// One PEM block as OpenSSL hands it out; the three texts are OpenSSL's to free.
struct Block {
    Block() = default;
    // A copy would free the same three pointers twice.
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    ~Block() {
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
};

// The BIO reads `text` in place without copying it, so the text must outlive the BIO.
BioPtr MemoryBio(std::string_view text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Reads the next block; false at the end of the input.
bool NextBlock(BIO* bio, Block& block) {
    bool ok = PEM_read_bio(bio, &block.name, &block.header, &block.data, &block.length) == 1;
    ERR_clear_error();  // the end of input is reported as an error
    return ok;
}

// The suffix with its leading space is 12 characters, so "EC PRIVATE KEY" (14) passes, while the
// bare "PRIVATE KEY" (11) needs the separate comparison.
bool IsPrivateKeyType(std::string_view type) {
    return type == "PRIVATE KEY" ||
           (type.size() > 12 && type.substr(type.size() - 12) == " PRIVATE KEY");
}

// On success the chain has at least one certificate, which LoadKeyPairPEM relies on when it takes
// the front. One malformed certificate fails the whole input.
Result<std::vector<X509Ptr>> ParseChain(std::string_view certPEM) {
    std::vector<X509Ptr> chain;
    std::string skipped;
    auto bio = MemoryBio(certPEM);
    for (;;) {
        // A fresh Block per round frees the previous block's texts, also on `continue` and on an
        // early return.
        Block block;
        if (!NextBlock(bio.get(), block)) break;
        if (std::string_view(block.name) != "CERTIFICATE") {
            skipped.append(skipped.empty() ? "" : " ").append(block.name);
            continue;
        }
        // d2i_X509 advances the pointer it is given, so it gets a copy and block.data still points
        // at the start for freeing.
        const unsigned char* p = block.data;
        X509Ptr cert(d2i_X509(nullptr, &p, block.length));
        if (!cert) return Error{OpenSSLError("failed to parse certificate")};
        chain.push_back(std::move(cert));
    }
    if (chain.empty()) {
        if (skipped.empty()) return Error{"failed to find any PEM data in certificate input"};
        return Error{
            "failed to find \"CERTIFICATE\" PEM block in certificate input after "
            "skipping PEM blocks of the following types: [" +
            skipped + "]"};
    }
    return chain;
}

Result<PKeyPtr> ParseKey(std::string_view keyPEM) {
    std::string skipped;
    auto bio = MemoryBio(keyPEM);
    for (;;) {
        Block block;
        if (!NextBlock(bio.get(), block)) break;
        std::string_view type = block.name;
        // A certificate ahead of the key ends the search at once, even if a key follows, because
        // the two inputs were probably swapped.
        if (type == "CERTIFICATE") {
            return Error{"found a certificate rather than a key in the PEM for the private key"};
        }
        // Other blocks may precede the key: "EC PARAMETERS" before "EC PRIVATE KEY" is skipped,
        // and is named in the error only if no key turns up.
        if (!IsPrivateKeyType(type)) {
            skipped.append(skipped.empty() ? "" : " ").append(type);
            continue;
        }
        const unsigned char* p = block.data;
        PKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, block.length));
        if (!key) return Error{OpenSSLError("failed to parse private key")};
        return key;
    }
    if (skipped.empty()) return Error{"failed to find any PEM data in key input"};
    return Error{
        "failed to find PEM block with type ending in \"PRIVATE KEY\" in key input "
        "after skipping PEM blocks of the following types: [" +
        skipped + "]"};
}

// The whole content of a memory BIO as text.
std::string Drain(BIO* bio) {
    char* data = nullptr;
    // The pointer refers to the BIO's own storage, so the text is copied before the caller frees
    // the BIO.
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Result<KeyPair> LoadKeyPairPEM(std::string_view certPEM, std::string_view keyPEM) {
    auto chain = ParseChain(certPEM);
    if (!chain) return chain.error();
    auto key = ParseKey(keyPEM);
    if (!key) return key.error();
    if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
        // The mismatch has a fixed message, so OpenSSL's queued reason is dropped here rather than
        // left for a later OpenSSLError call.
        ERR_clear_error();
        return Error{"private key does not match public key"};
    }
    return KeyPair{std::move(*chain), std::move(*key)};
}

std::string EncodeChainPEM(const KeyPair& pair) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    for (const X509Ptr& cert : pair.chain) {
        // One failed certificate discards what was already written, so callers get no partial
        // chain.
        if (!PEM_write_bio_X509(bio.get(), cert.get())) return {};
    }
    return Drain(bio.get());
}

std::string EncodeKeyPEM(const KeyPair& pair, KeyForm form) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    EVP_PKEY* key = pair.key.get();
    // The null cipher and passphrase arguments mean the key is written unencrypted in both forms.
    const int written =
        form == KeyForm::PKCS8
            ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
            : PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr);
    if (!written) return {};
    return Drain(bio.get());
}

}  // namespace quorvane::tls
