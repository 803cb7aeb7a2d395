#pragma once
// A TLS server configuration: one certificate presented to every client, or one chosen per
// handshake from the server name; TLS 1.2 at least, and the application protocols offered by
// ALPN in the server's order of preference.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/result.hpp"
#include "internal/platform/tls/certificate_source.hpp"
#include "internal/platform/tls/pem.hpp"

namespace quorvane::tls {

class ServerConfig {
  public:
    // One chain and key for every server name a client asks for (or none).
    static Result<std::shared_ptr<ServerConfig>> FromKeyPair(KeyPair pair);
    static Result<std::shared_ptr<ServerConfig>> FromPEM(std::string_view certPEM,
                                                         std::string_view keyPEM);
    // The certificate of each handshake from `source` by the requested server name (a name it
    // has none for fails the handshake); "acme-tls/1" offered first and answered with the
    // source's challenge certificate; key exchange by X25519, then P-256; for TLS 1.2 only the
    // six ECDHE suites with AES-GCM or ChaCha20-Poly1305, AES-GCM first where the processor has
    // AES instructions.
    static Result<std::shared_ptr<ServerConfig>> PerHandshake(
        std::shared_ptr<const CertificateSource> source);

    // What a handshake asking for `serverName` gets now (null: it fails), for a server that
    // loads the certificate into another TLS stack.
    std::shared_ptr<const KeyPair> CertificateFor(std::string_view serverName) const;

    ServerConfig(const ServerConfig&) = delete;
    ServerConfig& operator=(const ServerConfig&) = delete;

    // Adds protocols after those offered already. Set before the first handshake.
    void AppendALPN(const std::vector<std::string>& protocols);
    const std::vector<std::string>& ALPN() const { return alpn_; }

    boost::asio::ssl::context& Context() { return context_; }

  private:
    explicit ServerConfig(SSL_CTX* native);
    static Result<std::shared_ptr<ServerConfig>> New();
    static int selectCertificate(SSL* ssl, int* alert, void* arg);
    static int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen,
                          const unsigned char* in, unsigned int inlen, void* arg);

    boost::asio::ssl::context context_;
    std::shared_ptr<const KeyPair> fixed_;             // one certificate for every name, or
    std::shared_ptr<const CertificateSource> source_;  // a choice per handshake
    std::vector<std::string> alpn_;
    std::vector<unsigned char> alpnWire_;  // length-prefixed, as the extension carries them
};

// The protocol the handshake agreed on by ALPN, or empty.
std::string NegotiatedALPN(SSL* ssl);

}  // namespace quorvane::tls
