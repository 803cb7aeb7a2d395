#pragma once
// Where a TLS server configuration finds its certificate when it is chosen per handshake from
// the server name the client sends: the source may change what it hands out at any time (a
// certificate obtained or renewed), and the next handshake sees the change.

#include <memory>
#include <string_view>

#include "internal/platform/tls/pem.hpp"

namespace quorvane::tls {

// The ALPN protocol of the TLS-ALPN-01 challenge: a client offering it asks for the
// challenge certificate of the name, not for the name's certificate.
inline constexpr std::string_view kACMETLSProtocol = "acme-tls/1";

class CertificateSource {
  public:
    virtual ~CertificateSource() = default;

    // Called during handshakes on worker threads: no blocking, no lock held for long.
    // `serverName` is in lower case and empty when the client sent none. Null fails the
    // handshake.
    virtual std::shared_ptr<const KeyPair> ForServerName(std::string_view serverName) const = 0;
    // The challenge certificate for a client that offers kACMETLSProtocol; null when no
    // challenge for the name is pending.
    virtual std::shared_ptr<const KeyPair> ChallengeFor(std::string_view serverName) const = 0;
};

}  // namespace quorvane::tls
