// The PEM key pair loader: certificate text, a NUL byte, key text.

#include "internal/platform/tls/pem.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first NUL splits the input and later ones stay in the key. Without a NUL, split is npos:
    // the certificate takes the whole text and the key is empty, which exercises the loader with
    // half a pair.
    const auto split = text.find('\0');
    const std::string_view cert = text.substr(0, split);
    const std::string_view key = split == text.npos ? "" : text.substr(split + 1);
    auto pair = quorvane::tls::LoadKeyPairPEM(cert, key);
    if (pair) {
        FUZZ_CHECK(!pair->chain.empty());
        FUZZ_CHECK(pair->key != nullptr);
    } else {
        FUZZ_CHECK(!pair.error().message.empty());
    }
    return 0;
}
