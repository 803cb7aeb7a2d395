// Login and the token check over the wire, with tokens built by the test itself.

#include <chrono>
#include <thread>

#include "tests/e2e/api_e2e.hpp"
#include "tests/support/token_forge.hpp"

namespace quorvane::testing::e2e {
namespace {

int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string ClaimsWithExp(int64_t exp) {
    return R"({"exp":)" + std::to_string(exp) +
           R"(,"role":"Admin","user_id":1,"username":"admin"})";
}

class AuthTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = std::make_unique<QuorvaneProcess>(); }
    static void TearDownTestSuite() { server.reset(); }

    static uint16_t port() { return server->apiPort(); }
    static HttpReply logs(const Headers& headers) {
        return HttpRequest(port(), "GET", "/api/v1/logs", {}, headers);
    }
    static HttpReply withToken(const std::string& token) { return logs(Bearer(token)); }

    static std::unique_ptr<QuorvaneProcess> server;
};
std::unique_ptr<QuorvaneProcess> AuthTest::server;

TEST_F(AuthTest, LoginIssuesADayLongHS256Token) {
    ASSERT_TRUE(server->apiReady()) << server->Stderr();
    const int64_t before = UnixNow();
    HttpReply reply = HttpRequest(
        port(), "POST", "/api/v1/auth/login",
        R"({"username":"admin","password":")" + std::string(kTestAdminPassword) + R"("})");
    const int64_t after = UnixNow();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
    const std::string token(ParseJSON(reply).as_object().at("token").as_string());
    EXPECT_EQ(reply.body, R"({"token":")" + token + "\"}\n");

    const size_t dot1 = token.find('.'), dot2 = token.rfind('.');
    EXPECT_EQ(ForgeDecodePart(token.substr(0, dot1)), R"({"alg":"HS256","typ":"JWT"})");
    const std::string claims = ForgeDecodePart(token.substr(dot1 + 1, dot2 - dot1 - 1));
    const int64_t exp = boost::json::parse(claims).as_object().at("exp").as_int64();
    EXPECT_TRUE(exp >= before + 86400 && exp <= after + 86400) << claims;
    EXPECT_EQ(claims, ClaimsWithExp(exp));
    // The signature is HMAC-SHA256 under the configured key, as any library computes it.
    EXPECT_EQ(token, ForgeHMACToken("HS256", claims, kTestJWTSecret));
    EXPECT_EQ(withToken(token).status, 200);
}

TEST_F(AuthTest, LoginRefusalsAndBodyErrors) {
    struct Case {
        std::string body;
        int status;
        std::string message;  // empty: any decoder text
    };
    const Case cases[] = {
        {R"({"username":"admin","password":"wrong"})", 401, "Invalid credentials\n"},
        {R"({"username":"ADMIN","password":")" + std::string(kTestAdminPassword) + "\"}", 401,
         "Invalid credentials\n"},
        {R"({"username":"ghost","password":"x"})", 401, "Invalid credentials\n"},
        {"{}", 401, "Invalid credentials\n"},
        {"", 400, ""},
        {"{\"username\":", 400, ""},
        {R"({"username":["admin"]})", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HttpReply reply = HttpRequest(port(), "POST", "/api/v1/auth/login", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
        if (!c.message.empty()) {
            EXPECT_EQ(reply.body, c.message);
        }
        EXPECT_EQ(reply.body.back(), '\n');
    }
    HttpReply mixedCase = HttpRequest(
        port(), "GET", "/api/v1/auth/login",
        R"({"UserName":"admin","PASSWORD":")" + std::string(kTestAdminPassword) + R"(","x":1})");
    EXPECT_EQ(mixedCase.status, 200) << mixedCase.body;
}

TEST_F(AuthTest, AuthorizationHeaderForms) {
    const std::string token = *Login(port(), "admin", kTestAdminPassword);
    struct Case {
        std::string name;
        Headers headers;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"absent", {}, 401, "Missing Authorization header\n"},
        {"empty", {{"Authorization", ""}}, 401, "Missing Authorization header\n"},
        {"bearer_alone", {{"Authorization", "Bearer"}}, 401, "Invalid Authorization header\n"},
        {"lower_case",
         {{"Authorization", "bearer " + token}},
         401,
         "Invalid Authorization header\n"},
        {"two_spaces",
         {{"Authorization", "Bearer  " + token}},
         401,
         "Invalid Authorization header\n"},
        {"extra_word",
         {{"Authorization", "Bearer " + token + " more"}},
         401,
         "Invalid Authorization header\n"},
        {"basic", {{"Authorization", "Basic YWRtaW46eA=="}}, 401, "Invalid Authorization header\n"},
        {"no_token", {{"Authorization", "Bearer not.a.token"}}, 401, "Invalid token\n"},
        {"good", {{"Authorization", "Bearer " + token}}, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply reply = logs(c.headers);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(reply.body, c.body);
            EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
        }
    }
}

TEST_F(AuthTest, TokensFromOtherSourcesAreCheckedByAlgorithmSignatureAndTime) {
    const int64_t now = UnixNow();
    const std::string valid = ClaimsWithExp(now + 3600);
    const std::string good = ForgeHMACToken("HS256", valid, kTestJWTSecret);
    std::string tampered = good;
    tampered.replace(good.find('.') + 1, good.rfind('.') - good.find('.') - 1,
                     ForgeBase64URL(R"({"exp":9999999999,"role":"Admin","user_id":1})"));
    struct Case {
        std::string name;
        std::string token;
        int status;
    };
    const Case cases[] = {
        {"hs256", good, 200},
        {"hs384", ForgeHMACToken("HS384", valid, kTestJWTSecret), 200},
        {"hs512", ForgeHMACToken("HS512", valid, kTestJWTSecret), 200},
        {"no_exp", ForgeHMACToken("HS256", R"({"user_id":1})", kTestJWTSecret), 200},
        {"role_ignored", ForgeHMACToken("HS256", R"({"role":"Viewer"})", kTestJWTSecret), 200},
        {"expired_one_second", ForgeHMACToken("HS256", ClaimsWithExp(now - 1), kTestJWTSecret),
         401},
        {"exp_text", ForgeHMACToken("HS256", R"({"exp":"9999999999"})", kTestJWTSecret), 401},
        {"nbf_ahead",
         ForgeHMACToken("HS256", R"({"nbf":)" + std::to_string(now + 3600) + "}", kTestJWTSecret),
         401},
        {"other_key", ForgeHMACToken("HS256", valid, "not-the-key"), 401},
        {"alg_none", ForgeToken(R"({"alg":"none","typ":"JWT"})", valid, "", ""), 401},
        {"alg_none_with_mac",
         ForgeToken(R"({"alg":"none","typ":"JWT"})", valid, kTestJWTSecret, "sha256"), 401},
        {"changed_claims", tampered, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply reply = withToken(c.token);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 401) {
            EXPECT_EQ(reply.body, "Invalid token\n");
        }
    }
}

TEST_F(AuthTest, ExpiryHasNoLeeway) {
    // Start right after a second boundary, so "one second ahead" still lies ahead when the
    // server looks at it.
    const auto next = std::chrono::system_clock::time_point(std::chrono::seconds(UnixNow() + 1) +
                                                            std::chrono::milliseconds(20));
    std::this_thread::sleep_until(next);
    const int64_t now = UnixNow();
    EXPECT_EQ(withToken(ForgeHMACToken("HS256", ClaimsWithExp(now + 1), kTestJWTSecret)).status,
              200);
    EXPECT_EQ(withToken(ForgeHMACToken("HS256", ClaimsWithExp(now - 1), kTestJWTSecret)).status,
              401);
}

}  // namespace
}  // namespace quorvane::testing::e2e
