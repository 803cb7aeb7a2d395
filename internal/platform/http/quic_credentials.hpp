#pragma once
// The QUIC side of a TLS server configuration, handed to GnuTLS (the TLS library ngtcp2 is
// built with): TLS 1.3 only, ALPN "h3", and in each handshake the certificate the
// configuration gives for the server name the client asks for, as the TCP side does (so a
// renewed certificate is served from the next handshake on, and a name without one fails).
// Made once per server; each connection's session only refers to it.

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/platform/result.hpp"

namespace quorvane::tls {
class ServerConfig;
struct KeyPair;
}  // namespace quorvane::tls

namespace quorvane::http {

class QuicCredentials {
  public:
    static Result<std::shared_ptr<QuicCredentials>> From(
        std::shared_ptr<const tls::ServerConfig> config);
    ~QuicCredentials();
    QuicCredentials(const QuicCredentials&) = delete;
    QuicCredentials& operator=(const QuicCredentials&) = delete;

    // A server session for one QUIC connection, ready for ngtcp2 to drive; null on failure.
    // End it with EndSession, not gnutls_deinit.
    gnutls_session_t NewSession() const;
    static void EndSession(gnutls_session_t session);

    struct Certificate;  // a key pair in GnuTLS's form

  private:
    struct SessionState;
    using Converted = std::unordered_map<const tls::KeyPair*, std::shared_ptr<const Certificate>>;

    QuicCredentials() = default;
    std::shared_ptr<const Certificate> certificateFor(const std::string& serverName) const;
    static int retrieve(gnutls_session_t session, const gnutls_datum_t*, int,
                        const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** certs,
                        unsigned int* count, gnutls_privkey_t* key);

    std::shared_ptr<const tls::ServerConfig> config_;
    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
    // Converted once per key pair: a handshake only looks its pair up.
    mutable std::atomic<std::shared_ptr<const Converted>> converted_;
    mutable std::mutex convertMu_;
};

}  // namespace quorvane::http
