// The bearer token verifier. Even first byte: the rest is a token checked as it is. Odd first
// byte: the rest is "header\nclaims" JSON text, signed here with HMAC-SHA256, so the fuzzer
// reaches the header and claims checks; such a token must fail under any other key.

#include "internal/api/jwt.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/check.hpp"

using namespace quorvane::api;

namespace {

constexpr std::string_view kKey = "fuzz-signing-key";

std::string SignedToken(std::string_view text) {
    const auto split = text.find('\n');
    const std::string_view header = text.substr(0, split);
    const std::string_view claims = split == text.npos ? "" : text.substr(split + 1);
    std::string input = jwt::Base64URLEncode(header) + "." + jwt::Base64URLEncode(claims);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    return input + "." +
           jwt::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto now = std::chrono::system_clock::from_time_t(1700000000);

    auto decoded = jwt::Base64URLDecode(text);
    if (decoded) FUZZ_CHECK(jwt::Base64URLEncode(*decoded).size() == text.size());
    FUZZ_CHECK(jwt::Base64URLDecode(jwt::Base64URLEncode(text)) == std::string(text));

    if (data[0] % 2 == 0) {
        (void)jwt::Verify(text, kKey, now);
        return 0;
    }
    const std::string token = SignedToken(text);
    (void)jwt::Verify(token, kKey, now);
    FUZZ_CHECK(!jwt::Verify(token, "another-key", now));
    return 0;
}
