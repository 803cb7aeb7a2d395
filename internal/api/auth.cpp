#include "internal/api/auth.hpp"

#include <chrono>
#include <utility>

#include "internal/api/jwt.hpp"

namespace quorvane::api {
namespace {

// "Bearer" and the token, split at every single space: exactly two parts or nothing.
std::optional<std::string_view> BearerToken(std::string_view header) {
    const size_t space = header.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = header.substr(0, space);
    const std::string_view token = header.substr(space + 1);
    if (scheme != "Bearer" || token.find(' ') != std::string_view::npos) return std::nullopt;
    return token;
}

}  // namespace

Handler AuthMiddleware(Handler next) {
    return AuthMiddleware(std::move(next), JWTSecret());
}

Handler AuthMiddleware(Handler next, std::string key) {
    // HMAC work only, so the check runs on the event loop.
    return [next = std::move(next), key = std::move(key)](Response& w, const Request& r) -> Task {
        const auto header = r.Header("Authorization");
        if (!header || header->empty()) {
            writeError(w, 401, "Missing Authorization header");
            co_return;
        }
        const auto token = BearerToken(*header);
        if (!token) {
            writeError(w, 401, "Invalid Authorization header");
            co_return;
        }
        if (!jwt::Verify(*token, key, std::chrono::system_clock::now())) {
            writeError(w, 401, "Invalid token");
            co_return;
        }
        co_await next(w, r);
    };
}

}  // namespace quorvane::api
