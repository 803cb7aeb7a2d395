/*
 * Drives the login handler against a real database holding one usable account and one whose stored
 * hash is unreadable. A request body is decoded first, which can fail with 400, then the name is
 * looked up and the password compared, and a match yields a signed token. The tests take that
 * token apart, check that refusals look alike and count the hash comparisons behind them. The
 * handler is called directly, so no route or layer takes part.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "internal/api/auth.hpp"
#include "internal/api/jwt.hpp"
#include "internal/db/password.hpp"
#include "tests/support/token_forge.hpp"
#include "tests/unit/api/api_fixture.hpp"

namespace quorvane::api::testing {
namespace {

// Whole seconds, rounded down, the same unit as the token's exp claim.
int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class LoginTest : public APITest {
  protected:
    LoginTest() {
        // Cost 4 is the lowest that bcrypt allows and keeps the tests quick. The cost is part of
        // the hash, so checking needs no matching setting.
        auto hash = db::HashPassword("s3cret", 4);
        // Inserted first, so this account gets the id 1 that the claims test expects.
        models::User admin{0, "admin", *hash, "Admin"};
        EXPECT_TRUE(db->Insert(admin));
        models::User broken{0, "broken", "not-a-bcrypt-hash", "Admin"};
        EXPECT_TRUE(db->Insert(broken));
    }

    Response login(std::string body) {
        return call(&Server::login, "POST", "/api/v1/auth/login", std::move(body));
    }
};

TEST_F(LoginTest, IssuesAnHS256TokenWithExactlyTheFourClaims) {
    // The clock is read on both sides of the call, as the handler reads it somewhere between. The
    // expiry must then lie from before + 86400 to after + 86400, one day after issue, even if a
    // second ticks over during the login.
    const int64_t before = UnixNow();
    Response w = login(R"({"username":"admin","password":"s3cret"})");
    const int64_t after = UnixNow();
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    ASSERT_EQ(w.body.back(), '\n');
    const auto reply = parse(w).as_object();
    ASSERT_EQ(reply.size(), 1u);
    const std::string token(reply.at("token").as_string());

    // A token is header, claims and signature joined by dots. The claims lie between the first and
    // the last dot, so their length is dot2 - dot1 - 1: for dots at 5 and 12 that is 6 characters
    // from position 6.
    const size_t dot1 = token.find('.'), dot2 = token.rfind('.');
    EXPECT_EQ(quorvane::testing::ForgeDecodePart(token.substr(0, dot1)),
              R"({"alg":"HS256","typ":"JWT"})");
    const std::string claimsText =
        quorvane::testing::ForgeDecodePart(token.substr(dot1 + 1, dot2 - dot1 - 1));
    const auto claims = boost::json::parse(claimsText).as_object();
    const int64_t exp = claims.at("exp").as_int64();
    EXPECT_GE(exp, before + 86400);
    EXPECT_LE(exp, after + 86400);
    // Compares the text and not the parsed object, which fixes the order of the keys and rules out
    // a fifth claim. Only exp varies, so it is put in from the parsed value.
    EXPECT_EQ(claimsText, R"({"exp":)" + std::to_string(exp) +
                              R"(,"role":"Admin","user_id":1,"username":"admin"})");
    EXPECT_TRUE(jwt::Verify(token, JWTSecret(), std::chrono::system_clock::now()));
}

TEST_F(LoginTest, RefusesEveryWrongCredentialAlike) {
    // An empty object, null and a missing password decode without error to empty credentials, so
    // they are refused with 401 like a wrong password and not with 400. The "broken" account must
    // not admit a caller who sends its stored text as the password.
    const char* bodies[] = {
        R"({"username":"admin","password":"wrong"})",
        R"({"username":"Admin","password":"s3cret"})",  // names are compared exactly
        R"({"username":"nobody","password":"s3cret"})",
        R"({"username":"broken","password":"not-a-bcrypt-hash"})",
        R"({"username":"admin"})",
        R"({})",
        R"(null)",
        R"({"username":"admin' OR '1'='1","password":"x"})",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        Response w = login(body);
        EXPECT_EQ(w.status, 401);
        EXPECT_EQ(w.body, "Invalid credentials\n");
        EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
    }
}

// Every refusal costs the same bcrypt work: a name without a usable hash is compared with
// the dummy hash, so its answer takes as long as a wrong password's.
TEST_F(LoginTest, EveryLoginRunsOneBcryptComparison) {
    std::vector<std::string> compared;
    // This server gets a comparison function that records the hash it is given and then runs the
    // real check, so the replies stay genuine. The lambda refers to the vector above, which must
    // therefore outlive the server.
    Server watched(db, engine, [&](std::string_view plain, std::string_view hash) {
        compared.emplace_back(hash);
        return db::CheckPassword(plain, hash);
    });
    const std::string adminHash =
        db->First<models::User>({"username = ?", {"admin"}})->value().Password;
    struct Case {
        const char* body;
        int status;
        std::string hash;
    };
    const Case cases[] = {
        {R"({"username":"admin","password":"s3cret"})", 200, adminHash},
        {R"({"username":"admin","password":"wrong"})", 401, adminHash},
        {R"({"username":"nobody","password":"s3cret"})", 401, db::DummyHash()},
        {R"({"username":"broken","password":"not-a-bcrypt-hash"})", 401, db::DummyHash()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        compared.clear();
        Response w;
        const Request r = MakeRequest("POST", "/api/v1/auth/login", {}, c.body);
        RunToEnd(watched.login(w, r));
        EXPECT_EQ(w.status, c.status);
        // Comparing whole vectors checks two things at once: that exactly one comparison ran, and
        // against which hash. An early return for an unknown name would leave the vector empty.
        EXPECT_EQ(compared, std::vector<std::string>{c.hash});
    }
    EXPECT_TRUE(db::DummyHash().starts_with("$2b$10$"));  // the cost of a seeded password
}

TEST_F(LoginTest, ReadsKeysWithoutRegardToCaseAndIgnoresUnknownOnes) {
    Response w = login(R"({"USERNAME":"admin","Password":"s3cret","remember":true})");
    EXPECT_EQ(w.status, 200) << w.body;
}

TEST_F(LoginTest, UnreadableBodiesAre400WithTheDecodersMessage) {
    for (const char* body : {"", "{", "[1]", R"({"username":5})", "nonsense"}) {
        SCOPED_TRACE(body);
        Response w = login(body);
        EXPECT_EQ(w.status, 400);
        // More than the closing newline, so the reply carries some message.
        EXPECT_GT(w.body.size(), 1u);
        EXPECT_EQ(w.body.back(), '\n');
    }
    // For a value of the wrong type, the message names the field at fault.
    EXPECT_NE(login(R"({"username":5})").body.find("username"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::api::testing
