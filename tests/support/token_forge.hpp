#pragma once
// Builds bearer tokens the way any client library could: arbitrary header and claims texts,
// HMAC under a chosen digest. Independent of the server's own token code, so tests of the
// token check do not trust what they test. Header-only: needs OpenSSL's libcrypto.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace quorvane::testing {

// Unpadded base64url through OpenSSL's standard base64.
inline std::string ForgeBase64URL(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    return out;
}

// "<b64(header)>.<b64(claims)>.<b64(HMAC)>"; digest names "sha256", "sha384", "sha512".
// An empty digest name gives an empty signature part (as an unsigned token has).
inline std::string ForgeToken(std::string_view headerJSON, std::string_view claimsJSON,
                              std::string_view key, const std::string& digest) {
    std::string input = ForgeBase64URL(headerJSON) + "." + ForgeBase64URL(claimsJSON);
    std::string signature;
    if (!digest.empty()) {
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        HMAC(EVP_get_digestbyname(digest.c_str()), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
        signature.assign(reinterpret_cast<const char*>(mac), len);
    }
    return input + "." + ForgeBase64URL(signature);
}

// The HMAC header for alg "HS256", "HS384" or "HS512".
inline std::string ForgeHMACToken(std::string_view alg, std::string_view claimsJSON,
                                  std::string_view key) {
    const std::string digest = "sha" + std::string(alg.substr(2));
    return ForgeToken(R"({"alg":")" + std::string(alg) + R"(","typ":"JWT"})", claimsJSON, key,
                      digest);
}

// Decodes one unpadded base64url part (for reading the server's tokens).
inline std::string ForgeDecodePart(std::string_view part) {
    std::string text(part);
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    while (text.size() % 4) text.push_back('=');
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    out.resize(static_cast<size_t>(n) - (text.size() - part.size()));  // padding decodes to 0s
    return out;
}

}  // namespace quorvane::testing
