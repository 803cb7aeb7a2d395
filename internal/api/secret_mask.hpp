#pragma once
// Stored secrets (a bot token, a private key) never travel back in the clear: replies show a
// fixed mask when a value is stored, and an update that returns the mask keeps the stored value.

#include <string>
#include <string_view>

namespace quorvane::api {

inline constexpr std::string_view kSecretMask = "********";

// The mask for a stored value, "" when none is stored.
std::string maskSecret(std::string_view stored);

// The value an update stores: the stored one when the mask came back, else what was sent
// ("" included).
std::string unmaskSecret(std::string sent, std::string_view stored);

}  // namespace quorvane::api
