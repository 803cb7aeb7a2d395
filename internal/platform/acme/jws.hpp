#pragma once
// JSON Web Signatures as ACME asks for them: ES256 with a P-256 account key, the key written as
// a JWK, and its thumbprint for key authorizations.

#include <string>
#include <string_view>

#include "internal/platform/result.hpp"
#include "internal/platform/tls/pem.hpp"

namespace quorvane::acme {

// Base64url without padding.
std::string Base64URL(std::string_view bytes);

class AccountKey {
  public:
    static Result<AccountKey> Generate();
    static Result<AccountKey> FromPEM(std::string_view pem);
    std::string PEM() const;  // PKCS #8, as FromPEM reads it

    // {"crv":"P-256","kty":"EC","x":…,"y":…}: members in lexicographic order, no blanks, so
    // the same text serves the JWS header and the thumbprint.
    const std::string& JWK() const { return jwk_; }
    // Base64url of the SHA-256 of the JWK.
    std::string Thumbprint() const;

    // The flattened JSON serialization of `payload` signed for `url`, with the key itself in
    // the protected header when `kid` is empty, else the account URL.
    Result<std::string> Sign(std::string_view payload, std::string_view url, std::string_view nonce,
                             std::string_view kid) const;

  private:
    explicit AccountKey(tls::PKeyPtr key);
    tls::PKeyPtr key_;
    std::string jwk_;
};

}  // namespace quorvane::acme
