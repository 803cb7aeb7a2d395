#include "internal/platform/tls/server_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "internal/platform/tls/openssl_error.hpp"

namespace quorvane::tls {

ServerConfig::ServerConfig(SSL_CTX* native) : context_(native) {
    SSL_CTX_set_alpn_select_cb(native, &ServerConfig::selectALPN, this);
}

Result<std::shared_ptr<ServerConfig>> ServerConfig::FromKeyPair(KeyPair pair) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return Error{OpenSSLError("cannot make a TLS context")};
    std::shared_ptr<ServerConfig> config(new ServerConfig(ctx));  // owns ctx from here
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // An idle connection gives its record buffers back instead of holding them for its life.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate(ctx, pair.chain.front().get()) != 1) {
        return Error{OpenSSLError("cannot use certificate")};
    }
    for (std::size_t i = 1; i < pair.chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx, pair.chain[i].get()) != 1) {
            return Error{OpenSSLError("cannot use chain certificate")};
        }
    }
    if (SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return Error{OpenSSLError("private key does not match public key")};
    }
    return config;
}

Result<std::shared_ptr<ServerConfig>> ServerConfig::FromPEM(std::string_view certPEM,
                                                            std::string_view keyPEM) {
    auto pair = LoadKeyPairPEM(certPEM, keyPEM);
    if (!pair) return pair.error();
    return FromKeyPair(std::move(*pair));
}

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
    if (SSL_select_next_proto(&chosen, outlen, self->alpnWire_.data(),
                              static_cast<unsigned int>(self->alpnWire_.size()), in,
                              inlen) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

std::string NegotiatedALPN(SSL* ssl) {
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &data, &len);
    return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace quorvane::tls
