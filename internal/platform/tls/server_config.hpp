#pragma once
// A TLS server configuration: the certificate presented to every client, TLS 1.2 at least,
// and the application protocols offered by ALPN in the server's order of preference.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/result.hpp"
#include "internal/platform/tls/pem.hpp"

namespace quorvane::tls {

class ServerConfig {
  public:
    // One chain and key for every server name a client asks for (or none).
    static Result<std::shared_ptr<ServerConfig>> FromKeyPair(KeyPair pair);
    static Result<std::shared_ptr<ServerConfig>> FromPEM(std::string_view certPEM,
                                                         std::string_view keyPEM);

    ServerConfig(const ServerConfig&) = delete;
    ServerConfig& operator=(const ServerConfig&) = delete;

    // Adds protocols after those offered already. Set before the first handshake.
    void AppendALPN(const std::vector<std::string>& protocols);
    const std::vector<std::string>& ALPN() const { return alpn_; }

    boost::asio::ssl::context& Context() { return context_; }

  private:
    explicit ServerConfig(SSL_CTX* native);
    static int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen,
                          const unsigned char* in, unsigned int inlen, void* arg);

    boost::asio::ssl::context context_;
    std::vector<std::string> alpn_;
    std::vector<unsigned char> alpnWire_;  // length-prefixed, as the extension carries them
};

// The protocol the handshake agreed on by ALPN, or empty.
std::string NegotiatedALPN(SSL* ssl);

}  // namespace quorvane::tls
