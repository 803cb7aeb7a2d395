#include "internal/db/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace quorvane::db {

namespace {

// crypt_data is large (tens of kilobytes): keep it off the stack, and wipe it after use since
// it holds the password.
struct CryptScratch {
    CryptScratch() : data(std::make_unique<crypt_data>()) {}
    ~CryptScratch() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
    std::unique_ptr<crypt_data> data;
};

// crypt_rn of a NUL-terminated copy; nullopt on failure (libxcrypt answers "*..." then).
std::optional<std::string> Crypt(std::string_view plain, const std::string& setting) {
    std::string phrase(plain);
    CryptScratch scratch;
    const char* out =
        crypt_rn(phrase.c_str(), setting.c_str(), scratch.data.get(), sizeof(crypt_data));
    OPENSSL_cleanse(phrase.data(), phrase.size());
    if (!out || out[0] == '*') return std::nullopt;
    return std::string(out);
}

}  // namespace

bool IsBcryptHash(std::string_view hash) {
    return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

Result<std::string> HashPassword(std::string_view plain, int cost) {
    if (plain.find('\0') != std::string_view::npos) {
        return Error{"password contains a NUL byte"};
    }
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting.data(),
                          static_cast<int>(setting.size()))) {
        return Error{std::string("bcrypt salt: ") + std::strerror(errno)};
    }
    auto hash = Crypt(plain, setting.data());
    if (!hash) return Error{"bcrypt hashing failed"};
    return *std::move(hash);
}

bool CheckPassword(std::string_view plain, std::string_view hash) {
    if (!IsBcryptHash(hash) || plain.find('\0') != std::string_view::npos) return false;
    auto computed = Crypt(plain, std::string(hash));
    return computed && computed->size() == hash.size() &&
           CRYPTO_memcmp(computed->data(), hash.data(), hash.size()) == 0;
}

const std::string& DummyHash() {
    static const std::string hash = [] {
        auto password = GeneratePassword();
        auto made = HashPassword(password ? *password : "");
        // Fails only without random bytes; a zero salt at the same cost costs the same work.
        return made ? *made : "$2b$10$" + std::string(53, '.');
    }();
    return hash;
}

Result<std::string> GeneratePassword() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::array<unsigned char, 20> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return Error{"no random bytes for a password"};
    }
    std::string out;
    for (unsigned char b : bytes) out.push_back(kAlphabet[b & 63]);  // 6 bits per character
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return out;
}

}  // namespace quorvane::db
