#pragma once
// A fresh self-signed server certificate for HTTPS load balancers without a certificate of
// their own: meant for development; clients that verify certificates reject it.

#include <memory>

#include "internal/platform/result.hpp"

namespace quorvane::tls {
class ServerConfig;
}

namespace quorvane::engine {

// A new P-256 key and an X.509 v3 certificate signed by it: serial 1, subject and issuer
// "O=Quorvane Local Dev" alone, valid from now for 365 days, key usage (critical) digital
// signature and key encipherment, extended key usage server authentication, basic
// constraints (critical) not a CA, no subject alternative names. Nothing is kept or written.
Result<std::shared_ptr<tls::ServerConfig>> generateSelfSignedCert();

}  // namespace quorvane::engine
