/*
 * Issues and checks HMAC-signed tokens. Signing encodes a fixed header and the claims, then
 * appends a signature over that text; Verify splits a token at its dots, parses the first two
 * parts, recomputes the signature and looks at the dates last. Both directions use the same HMAC
 * helper and base64url alphabet, and nothing is kept between calls.
 */
#include "internal/api/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>

#include "internal/platform/json/serialize.hpp"

namespace quorvane::api::jwt {
namespace {

// A character's position is its 6-bit value; DecodeChar holds the inverse mapping and has to
// change along with it.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHS256Header = R"({"alg":"HS256","typ":"JWT"})";

int DecodeChar(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// The digest an "alg" names; nullptr for anything that is not an HMAC method.
const EVP_MD* HMACDigest(std::string_view alg) {
    if (alg == "HS256") return EVP_sha256();
    if (alg == "HS384") return EVP_sha384();
    if (alg == "HS512") return EVP_sha512();
    return nullptr;
}

std::optional<std::string> HMACOf(const EVP_MD* md, std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    static const unsigned char kNoKey = 0;  // HMAC wants a pointer even for an empty key
    const void* keyBytes = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
    if (!HMAC(md, keyBytes, static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len)) {
        return std::nullopt;
    }
    // The buffer fits the largest digest, so only the len bytes written are returned, 32 of them
    // for SHA-256.
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::optional<boost::json::object> DecodeObject(std::string_view part) {
    const auto text = Base64URLDecode(part);
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    // With an error code passed in, malformed JSON is reported through ec instead of thrown, and
    // the token simply fails.
    boost::json::value v = boost::json::parse(*text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return std::move(v.get_object());
}

// A numeric date in whole seconds; nullopt when the value is no number.
std::optional<double> NumericDate(const boost::json::value& v) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    // Rounds down, so an "exp" of 100.9 counts as 100 and the token has already expired at 100.5.
    if (v.is_double()) return std::floor(v.get_double());
    return std::nullopt;
}

bool ClaimsValidAt(const boost::json::object& claims, double now) {
    if (const auto* exp = claims.if_contains("exp")) {
        const auto at = NumericDate(*exp);
        // The limit itself is too late: with "exp" 100 the token passes at 99.9 and fails at 100.
        // A value that is no number fails as well.
        if (!at || !(now < *at)) return false;
    }
    if (const auto* nbf = claims.if_contains("nbf")) {
        const auto at = NumericDate(*nbf);
        // Here the limit itself is allowed: with "nbf" 100 the token passes at exactly 100.
        if (!at || now < *at) return false;
    }
    return true;
}

bool SignatureValid(const boost::json::object& header, std::string_view signingInput,
                    std::string_view signaturePart, std::string_view key) {
    const auto* alg = header.if_contains("alg");
    if (!alg || !alg->is_string()) return false;
    const EVP_MD* md = HMACDigest(alg->get_string());
    if (!md) return false;
    const auto given = Base64URLDecode(signaturePart);
    const auto expected = HMACOf(md, key, signingInput);
    // Sizes are compared first because CRYPTO_memcmp reads the same count from both sides. Its
    // running time does not depend on where the bytes differ, so it does not reveal how much of a
    // signature matched.
    return given && expected && given->size() == expected->size() &&
           CRYPTO_memcmp(given->data(), expected->data(), given->size()) == 0;
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
    std::string out;
    // The unpadded length, 4/3 of the input rounded up: 1 byte takes 2 characters, 2 take 3 and 3
    // take 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    // Only the low `bits` bits of acc are still waiting for output; older ones shift off the top,
    // which is well defined for an unsigned type.
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
        }
    }
    // The last 2 or 4 bits are filled up with zeros on the right. "M" is 01001101: 010011 gives
    // "T", the remaining 01 becomes 010000, "Q".
    if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
    return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
    // A lone character after full groups of four carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int d = DecodeChar(c);
        if (d < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(d);
        bits += 6;
        // "TQ" holds 19 and 16, 12 bits in all; the upper 8 give 77, "M", and the 4 left over
        // produce no byte.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

Result<std::string> SignHS256(const boost::json::object& claims, std::string_view key) {
    std::string token = Base64URLEncode(kHS256Header);
    token.push_back('.');
    token += Base64URLEncode(json::Serialize(claims));
    // Must run before the second dot is added: the signature covers exactly header, dot and claims
    // in their encoded form.
    const auto signature = HMACOf(EVP_sha256(), key, token);
    if (!signature) return Error{"HMAC-SHA256 failed"};
    token.push_back('.');
    token += Base64URLEncode(*signature);
    return token;
}

bool Verify(std::string_view token, std::string_view key,
            std::chrono::system_clock::time_point now) {
    const size_t first = token.find('.');
    if (first == std::string_view::npos) return false;
    const size_t second = token.find('.', first + 1);
    // Exactly two dots are accepted. For "aa.bb.cc" they are at 2 and 5, giving the parts "aa",
    // "bb" and "cc" and the signed text "aa.bb".
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return false;
    }
    const auto header = DecodeObject(token.substr(0, first));
    const auto claims = DecodeObject(token.substr(first + 1, second - first - 1));
    if (!header || !claims) return false;
    // The signature is checked over the text as received, not over JSON written out again, so the
    // issuer's spacing and key order do not matter.
    if (!SignatureValid(*header, token.substr(0, second), token.substr(second + 1), key)) {
        return false;
    }
    const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    return ClaimsValidAt(*claims, nowSeconds);
}

}  // namespace quorvane::api::jwt
