/*
 * Trades secrets for the mask and back; a mask sent when nothing is stored becomes an empty
 * string.
 */
#include "internal/api/secret_mask.hpp"

#include <utility>

namespace quorvane::api {

std::string maskSecret(std::string_view stored) {
    return stored.empty() ? std::string() : std::string(kSecretMask);
}

std::string unmaskSecret(std::string sent, std::string_view stored) {
    return sent == kSecretMask ? std::string(stored) : std::move(sent);
}

}  // namespace quorvane::api
