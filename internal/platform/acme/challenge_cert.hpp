#pragma once
// The certificate that answers a TLS-ALPN-01 challenge (RFC 8737): self-signed, for exactly
// the name under validation, with the critical acmeIdentifier extension holding the SHA-256
// of the key authorization.

#include <string_view>

#include "internal/platform/result.hpp"
#include "internal/platform/tls/pem.hpp"

namespace quorvane::acme {

Result<tls::KeyPair> TLSALPNChallengeCertificate(std::string_view name,
                                                 std::string_view keyAuthorization);

}  // namespace quorvane::acme
