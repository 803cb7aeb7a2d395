/*
 * Sets up server-side TLS contexts and answers OpenSSL's callbacks during handshakes. FromKeyPair
 * installs one certificate in the context, while PerHandshake registers selectCertificate, which
 * reads the raw ClientHello and asks the source for a pair. Both start from New, whose constructor
 * registers selectALPN. The callbacks receive a plain pointer to the ServerConfig, so it must
 * outlive every handshake made from its context.
 */
#include "internal/platform/tls/server_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "internal/platform/tls/openssl_error.hpp"

namespace quorvane::tls {

namespace {

// Indexed by PerHandshake: 0 with AES instructions, 1 without. These lists govern TLS 1.2 only;
// TLS 1.3 suites are configured separately in OpenSSL.
constexpr const char* kECDHESuites[2] = {
    // AES-GCM first: the processor has AES instructions.
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305",
    // ChaCha20-Poly1305 first: it is faster than AES in software.
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256",
};

bool HasAESInstructions() {
#if defined(__x86_64__) || defined(__i386__)
    // GCM needs carry-less multiplication for its authentication tag as well as AES rounds, so
    // both features are required.
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
    return false;
#endif
}

// A ClientHello extension as raw bytes; empty when absent.
std::string_view Extension(SSL* ssl, unsigned type) {
    // The view returned borrows OpenSSL's copy of the ClientHello and is valid only during the
    // client hello callback.
    const unsigned char* data = nullptr;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, type, &data, &len) != 1) return {};
    return {reinterpret_cast<const char*>(data), len};
}

// Takes a big-endian number off the front of `in`: bytes 0x01 0x02 give 258. With fewer than two
// bytes it empties `in` and returns 0, so loops over the view end.
unsigned ReadU16(std::string_view& in) {
    if (in.size() < 2) {
        in = {};
        return 0;
    }
    unsigned v = static_cast<unsigned char>(in[0]) << 8 | static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    return v;
}

// The list of a ClientHello extension that starts with its 16-bit length.
std::string_view ExtensionList(SSL* ssl, unsigned type) {
    std::string_view ext = Extension(ssl, type);
    const unsigned len = ReadU16(ext);
    // substr clamps, so a declared length beyond the extension yields just the bytes present.
    return ext.substr(0, len);
}

// The host name of the server_name extension, in lower case; empty when there is none.
std::string RequestedName(SSL* ssl) {
    std::string_view list = ExtensionList(ssl, TLSEXT_TYPE_server_name);
    // An entry is a type byte, a 16-bit length and the name: 0, 0, 4, "a.io" leaves four bytes
    // after the length is read. Fewer than three bytes cannot hold an entry.
    while (list.size() >= 3) {
        const unsigned type = static_cast<unsigned char>(list[0]);
        list.remove_prefix(1);
        const unsigned len = ReadU16(list);
        // A name running past the list counts as no name at all, not as a shortened one.
        if (len > list.size()) break;
        if (type == TLSEXT_NAMETYPE_host_name) {
            std::string name(list.substr(0, len));
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return name;
        }
        list.remove_prefix(len);
    }
    return {};
}

// Entries are a length byte and a name, so "h2" takes three bytes and the next entry starts at
// offset 3. A truncated entry ends the search as not offered.
bool OffersProtocol(SSL* ssl, std::string_view protocol) {
    std::string_view list = ExtensionList(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation);
    while (!list.empty()) {
        const std::size_t len = static_cast<unsigned char>(list[0]);
        if (len + 1 > list.size()) break;
        if (list.substr(1, len) == protocol) return true;
        list.remove_prefix(len + 1);
    }
    return false;
}

// Intermediates of a chain, as OpenSSL takes them.
struct ChainStack {
    // Starts at 1 because the leaf is passed separately. Pushing takes no reference, so the pair
    // must outlive this stack.
    explicit ChainStack(const KeyPair& pair) : stack(sk_X509_new_null()) {
        for (std::size_t i = 1; i < pair.chain.size(); ++i)
            sk_X509_push(stack, pair.chain[i].get());
    }
    ~ChainStack() { sk_X509_free(stack); }  // the certificates belong to the pair
    ChainStack(const ChainStack&) = delete;
    ChainStack& operator=(const ChainStack&) = delete;
    STACK_OF(X509) * stack;
};

}  // namespace

// context_ takes ownership of `native`. The callback keeps `this`, which stays valid because the
// object is neither copied nor moved.
ServerConfig::ServerConfig(SSL_CTX* native) : context_(native) {
    SSL_CTX_set_alpn_select_cb(native, &ServerConfig::selectALPN, this);
}

Result<std::shared_ptr<ServerConfig>> ServerConfig::New() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return Error{OpenSSLError("cannot make a TLS context")};
    std::shared_ptr<ServerConfig> config(new ServerConfig(ctx));  // owns ctx from here
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Refuses renegotiation, so a TLS 1.2 client cannot start another handshake on an established
    // connection.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // An idle connection gives its record buffers back instead of holding them for its life.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    return config;
}

// The chain must not be empty, since its front is used as the leaf; LoadKeyPairPEM guarantees that
// for FromPEM.
Result<std::shared_ptr<ServerConfig>> ServerConfig::FromKeyPair(KeyPair pair) {
    auto made = New();
    if (!made) return made;
    std::shared_ptr<ServerConfig> config = *made;
    SSL_CTX* ctx = config->context_.native_handle();
    if (SSL_CTX_use_certificate(ctx, pair.chain.front().get()) != 1) {
        return Error{OpenSSLError("cannot use certificate")};
    }
    for (std::size_t i = 1; i < pair.chain.size(); ++i) {
        // The add1 form takes its own reference, as the leaf and key calls do, so `pair` can be
        // moved away afterwards.
        if (SSL_CTX_add1_chain_cert(ctx, pair.chain[i].get()) != 1) {
            return Error{OpenSSLError("cannot use chain certificate")};
        }
    }
    if (SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return Error{OpenSSLError("private key does not match public key")};
    }
    // The context already holds what handshakes need; this copy lets CertificateFor answer, and a
    // non-null fixed_ marks the single-certificate mode.
    config->fixed_ = std::make_shared<const KeyPair>(std::move(pair));
    return config;
}

Result<std::shared_ptr<ServerConfig>> ServerConfig::PerHandshake(
    std::shared_ptr<const CertificateSource> source) {
    auto made = New();
    if (!made) return made;
    std::shared_ptr<ServerConfig> config = *made;
    SSL_CTX* ctx = config->context_.native_handle();
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1 ||
        SSL_CTX_set_cipher_list(ctx, kECDHESuites[HasAESInstructions() ? 0 : 1]) != 1) {
        return Error{OpenSSLError("cannot restrict the TLS key exchange")};
    }
    // Without this option the client's order would decide, and the suite order chosen for the
    // processor would have no effect.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_client_hello_cb(ctx, &ServerConfig::selectCertificate, config.get());
    config->source_ = std::move(source);
    // Added before the caller can append its own protocols, so a client offering the challenge
    // protocol along with others is still given the challenge protocol.
    config->AppendALPN({std::string(kACMETLSProtocol)});
    return config;
}

// The factories set either fixed_ or source_, so a null fixed_ implies a source. Shared ownership
// keeps the result usable after the source replaces its certificate.
std::shared_ptr<const KeyPair> ServerConfig::CertificateFor(std::string_view serverName) const {
    if (fixed_) return fixed_;
    return source_->ForServerName(serverName);
}

// Runs first in every handshake, before the protocol version, the ALPN choice and the
// certificate are settled, so that both TLS 1.2 and 1.3 see the choice made here.
int ServerConfig::selectCertificate(SSL* ssl, int* alert, void* arg) {
    const auto* self = static_cast<const ServerConfig*>(arg);
    const std::string name = RequestedName(ssl);
    // Holding the pair here keeps it alive through the installation below even if the source drops
    // it meanwhile. A missing challenge does not fall back to the name's ordinary certificate.
    std::shared_ptr<const KeyPair> pair = OffersProtocol(ssl, kACMETLSProtocol)
                                              ? self->source_->ChallengeFor(name)
                                              : self->source_->ForServerName(name);
    if (!pair) {
        *alert = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_CLIENT_HELLO_ERROR;
    }
    ChainStack chain(*pair);
    // The final 1 allows replacing a certificate already set on this connection. OpenSSL takes its
    // own references, so the pair and the stack can go when this returns.
    if (SSL_use_cert_and_key(ssl, pair->chain.front().get(), pair->key.get(), chain.stack, 1) !=
        1) {
        ERR_clear_error();
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

Result<std::shared_ptr<ServerConfig>> ServerConfig::FromPEM(std::string_view certPEM,
                                                            std::string_view keyPEM) {
    auto pair = LoadKeyPairPEM(certPEM, keyPEM);
    if (!pair) return pair.error();
    return FromKeyPair(std::move(*pair));
}

// Keeps the two lists in step: "h2" is appended to alpnWire_ as 2, 'h', '2'. The length is one
// byte, so a name must have 1 to 255 characters.
void ServerConfig::AppendALPN(const std::vector<std::string>& protocols) {
    for (const auto& p : protocols) {
        alpn_.push_back(p);
        alpnWire_.push_back(static_cast<unsigned char>(p.size()));
        alpnWire_.insert(alpnWire_.end(), p.begin(), p.end());
    }
}

// Server preference: the first of our protocols the client offers. Without any in common
// the handshake goes on without ALPN and the connection speaks HTTP/1.1.
int ServerConfig::selectALPN(SSL*, const unsigned char** out, unsigned char* outlen,
                             const unsigned char* in, unsigned int inlen, void* arg) {
    auto* self = static_cast<ServerConfig*>(arg);
    if (self->alpnWire_.empty()) return SSL_TLSEXT_ERR_NOACK;
    unsigned char* chosen = nullptr;
    // Our list goes first, which gives the server's order priority. A match points into alpnWire_,
    // so appending protocols during handshakes could invalidate it. Without a match `chosen` may
    // still be set to a fallback, hence the check of the result.
    if (SSL_select_next_proto(&chosen, outlen, self->alpnWire_.data(),
                              static_cast<unsigned int>(self->alpnWire_.size()), in,
                              inlen) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// The selected name is not null-terminated, so it is copied by length; with no agreement the
// length is 0.
std::string NegotiatedALPN(SSL* ssl) {
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &data, &len);
    return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace quorvane::tls
