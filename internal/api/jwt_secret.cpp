/*
 * Supplies the key for signing tokens, from the environment or else from 32 random bytes. The
 * first JWTSecret call loads it, and later calls return the same string.
 */
#include <openssl/rand.h>

#include <cstdlib>

#include "internal/api/auth.hpp"
#include "internal/platform/fmt/startup_log.hpp"

namespace quorvane::api {
namespace {

constexpr size_t kRandomKeyBytes = 32;

std::string LoadJWTSecret() {
    // An empty variable counts as unset.
    if (const char* env = std::getenv("QUORVANE_JWT_SECRET"); env && *env) return env;
    std::string key(kRandomKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) !=
        1) {
        // Signing with a guessable key would let anyone mint tokens; refuse to run instead.
        fmt::LogStartup("QUORVANE_JWT_SECRET not set and no random key available");
        std::abort();
    }
    fmt::LogStartup(
        "WARNING: QUORVANE_JWT_SECRET not set, using a random signing key; tokens will not "
        "survive a restart");
    return key;
}

}  // namespace

const std::string& JWTSecret() {
    // Initialised once even when threads race here; later changes to the environment have no
    // effect.
    static const std::string secret = LoadJWTSecret();
    return secret;
}

}  // namespace quorvane::api
