/*
 * Builds the signed JSON bodies of ACME requests from a P-256 key. An AccountKey comes from
 * Generate or FromPEM, and its constructor writes the public key as JWK text once; Sign and
 * Thumbprint then reuse that text unchanged. Sign encodes header and payload, signs the two joined
 * by a dot, and converts OpenSSL's signature to the form JWS needs. The fixed widths and the curve
 * name in the text hold for P-256 alone, so both factories ensure that curve.
 */
#include "internal/platform/acme/jws.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "internal/platform/tls/openssl_error.hpp"

namespace quorvane::acme {
namespace {

constexpr int kCoordinateBytes = 32;  // P-256

struct BNFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;

std::string Coordinate(EVP_PKEY* key, const char* param) {
    BIGNUM* raw = nullptr;
    // With `raw` null, OpenSSL allocates the number and the caller owns it, hence the BNPtr.
    if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) return {};
    BNPtr bn(raw);
    std::string out(kCoordinateBytes, '\0');
    // Pads with zeros on the left: a coordinate that fits in 31 bytes still gives 32, as a JWK
    // requires. An unpadded one would change the key's text and its thumbprint.
    BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), kCoordinateBytes);
    return out;
}

// The serializer adds the quotes and escapes the content, so a quote or backslash in a nonce or
// URL cannot break the header's JSON.
std::string Quoted(std::string_view text) {
    return boost::json::serialize(boost::json::string(text));
}

// An ECDSA signature as DER (r, s) turned into the fixed-width r || s that JWS wants.
Result<std::string> RawSignature(const unsigned char* der, std::size_t len) {
    // DER integers vary in length, as leading zeros are dropped and a sign byte may be added; the
    // result here has 64 bytes whatever the input's length. Decoding advances `der`, which is just
    // this function's copy of the pointer.
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(len));
    if (!sig) return Error{tls::OpenSSLError("cannot decode signature")};
    std::string out(2 * kCoordinateBytes, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    // r and s still belong to `sig`, so they are copied out before it is freed.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), bytes, kCoordinateBytes);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), bytes + kCoordinateBytes, kCoordinateBytes);
    ECDSA_SIG_free(sig);
    return out;
}

}  // namespace

std::string Base64URL(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. For 32 bytes that is 45; the call returns 44, and dropping one '='
    // leaves 43.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

AccountKey::AccountKey(tls::PKeyPtr key) : key_(std::move(key)) {
    jwk_ = "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" +
           Base64URL(Coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X)) + "\",\"y\":\"" +
           Base64URL(Coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y)) + "\"}";
}

Result<AccountKey> AccountKey::Generate() {
    tls::PKeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return Error{tls::OpenSSLError("cannot generate P-256 key")};
    return AccountKey(std::move(key));
}

Result<AccountKey> AccountKey::FromPEM(std::string_view pem) {
    // The BIO reads the caller's memory in place, without a copy.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    tls::PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return Error{tls::OpenSSLError("cannot read account key")};
    char group[32] = {};
    std::size_t groupLength = 0;
    if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &groupLength) != 1 ||
        std::string_view(group) != "prime256v1") {
        return Error{"account key is not a P-256 key"};
    }
    return AccountKey(std::move(key));
}

std::string AccountKey::PEM() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the string is built before the BIO is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string AccountKey::Thumbprint() const {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(jwk_.data()), jwk_.size(), digest);
    return Base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> AccountKey::Sign(std::string_view payload, std::string_view url,
                                     std::string_view nonce, std::string_view kid) const {
    std::string header = "{\"alg\":\"ES256\",";
    // Exactly one of "jwk" and "kid" goes in: the server needs the key itself until the account
    // has a URL.
    header += kid.empty() ? "\"jwk\":" + jwk_ : "\"kid\":" + Quoted(kid);
    header += ",\"nonce\":" + Quoted(nonce) + ",\"url\":" + Quoted(url) + "}";
    const std::string input = Base64URL(header) + "." + Base64URL(payload);

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t len = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
        return Error{tls::OpenSSLError("cannot sign request")};
    }
    std::string der(len, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
        return Error{tls::OpenSSLError("cannot sign request")};
    }
    auto raw = RawSignature(reinterpret_cast<const unsigned char*>(der.data()), len);
    if (!raw) return raw.error();
    // Base64url has no dot, so the first one is the separator. For an empty payload it is also the
    // last character, and the second substr gives an empty string.
    const auto dot = input.find('.');
    return "{\"protected\":\"" + input.substr(0, dot) + "\",\"payload\":\"" +
           input.substr(dot + 1) + "\",\"signature\":\"" + Base64URL(*raw) + "\"}";
}

}  // namespace quorvane::acme
