#pragma once
// Bearer tokens in the JWS compact form with HMAC signatures: issued as HS256; HS256, HS384 and
// HS512 all verify under the same byte-string key; every other "alg" ("none" included) fails.

#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/result.hpp"

namespace quorvane::api::jwt {

// Unpadded base64url.
std::string Base64URLEncode(std::string_view bytes);
// Unpadded base64url only: "=" and characters outside the alphabet are refused.
std::optional<std::string> Base64URLDecode(std::string_view text);

// header {"alg":"HS256","typ":"JWT"} . claims as given . HMAC-SHA256 over the first two parts.
Result<std::string> SignHS256(const boost::json::object& claims, std::string_view key);

// True when the token has three base64url parts, a JSON object header and claims part, a
// signature that its "alg" verifies under key, and, with no leeway at `now`, an "exp" (when
// present: a number, now strictly before it) and an "nbf" (when present: a number, now not
// before it). Numeric dates count in whole seconds, fractions dropped.
bool Verify(std::string_view token, std::string_view key,
            std::chrono::system_clock::time_point now);

}  // namespace quorvane::api::jwt
