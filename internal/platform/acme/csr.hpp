#pragma once
// The certificate signing request sent to finalize an order: one name, signed by the new
// certificate's own key.

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "internal/platform/result.hpp"

namespace quorvane::acme {

// DER form, as the "csr" member of a finalize request carries it (after base64url).
Result<std::string> CertificateRequestDER(std::string_view name, EVP_PKEY* key);

}  // namespace quorvane::acme
