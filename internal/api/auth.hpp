#pragma once
// Who may call the API: the login that issues tokens lives on Server (api.hpp); the token
// check that guards every other route is here.

#include <string>
#include <string_view>

#include "internal/api/handler.hpp"

namespace quorvane::api {

// Tokens are valid for 24 hours from their issue second.
inline constexpr int64_t kTokenLifetimeSeconds = 86400;

// The process's signing key: QUORVANE_JWT_SECRET, or, when that is unset or empty, 32 random
// bytes made on first use (with a start-up line warning that tokens will not survive a restart).
const std::string& JWTSecret();

// Admits a request only with "Authorization: Bearer <token>" whose token verifies under
// JWTSecret() now; refusals are 401 in the error form.
Handler AuthMiddleware(Handler next);
// The same check under a given key.
Handler AuthMiddleware(Handler next, std::string key);

}  // namespace quorvane::api
