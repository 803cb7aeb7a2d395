#include <chrono>

#include "internal/api/api.hpp"
#include "internal/api/auth.hpp"
#include "internal/api/jwt.hpp"
#include "internal/api/messages.hpp"
#include "internal/db/password.hpp"
#include "internal/models/json_form.hpp"
#include "internal/orm/db.hpp"

namespace quorvane::api {
namespace {

boost::json::object ClaimsFor(const models::User& user) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t exp =
        std::chrono::duration_cast<std::chrono::seconds>(now).count() + kTokenLifetimeSeconds;
    boost::json::object claims;  // keys ascending
    claims.emplace("exp", exp);
    claims.emplace("role", user.Role);
    claims.emplace("user_id", user.ID);
    claims.emplace("username", user.Username);
    return claims;
}

}  // namespace

// The user whose name and password match, or nullopt. An unknown name, a failed query, a
// wrong password and a broken hash all read the same, and all cost one bcrypt comparison, so
// the answer time does not tell them apart.
std::optional<models::User> Server::authenticate(const LoginRequest& input) {
    auto user = db->First<models::User>({"username = ?", {input.Username}});
    const bool usable = user && user->has_value() && db::IsBcryptHash(user->value().Password);
    const std::string& hash = usable ? user->value().Password : db::DummyHash();
    if (!checkPassword(input.Password, hash) || !usable) return std::nullopt;
    return std::move(user->value());
}

Task Server::login(Response& w, const Request& r) {
    auto input = models::DecodeBody<LoginRequest>(r.body);
    if (!input) {
        writeError(w, 400, input.error().message);
        co_return;
    }
    const std::optional<models::User> user =
        co_await blocking([this, &input] { return authenticate(*input); });
    if (!user) {
        writeError(w, 401, "Invalid credentials");
        co_return;
    }
    auto token = jwt::SignHS256(ClaimsFor(*user), JWTSecret());
    if (!token) {
        writeError(w, 500, "Failed to generate token");
        co_return;
    }
    respondJSON(w, models::ToJson(LoginResponse{std::move(*token)}));
}

}  // namespace quorvane::api
