#pragma once
// The QUIC side of a TLS server configuration: the same certificate chain and key, handed to
// GnuTLS (the TLS library ngtcp2 is built with), TLS 1.3 only, ALPN "h3". Made once per
// server; each connection's session only refers to it.

#include <gnutls/gnutls.h>

#include <memory>

#include "internal/platform/result.hpp"

namespace quorvane::tls {
class ServerConfig;
}

namespace quorvane::http {

class QuicCredentials {
  public:
    static Result<std::shared_ptr<QuicCredentials>> From(tls::ServerConfig& config);
    ~QuicCredentials();
    QuicCredentials(const QuicCredentials&) = delete;
    QuicCredentials& operator=(const QuicCredentials&) = delete;

    // A server session for one QUIC connection, ready for ngtcp2 to drive; null on failure.
    gnutls_session_t NewSession() const;

  private:
    QuicCredentials() = default;
    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
};

}  // namespace quorvane::http
