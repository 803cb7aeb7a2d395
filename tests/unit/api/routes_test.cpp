// The route table with its layers, without a database: requests that the layers answer never
// reach a handler.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/router.hpp"
#include "tests/unit/api/requests.hpp"

namespace quorvane::api {
namespace {

// The login path must stay first: the token test starts at index 1 to leave it out. A route added
// to the server is covered by these tests only once it is listed here too.
const std::vector<std::string> kWrapped = {
    "/api/v1/auth/login",
    "/api/v1/load-balancers",
    "/api/v1/load-balancers/update",
    "/api/v1/load-balancers/delete",
    "/api/v1/backends",
    "/api/v1/metrics/overview",
    "/api/v1/settings",
    "/api/v1/settings/update",
    "/api/v1/logs",
    "/api/v1/tools/test-connection",
};

class RoutesTest : public ::testing::Test {
  protected:
    // Both members are already built when this body runs, so the routes can be registered at once.
    // Each test gets its own table.
    RoutesTest() { server.registerRoutes(router); }

    // Goes through the router and so through the layers, unlike a direct call of a handler.
    Response serve(std::string method, std::string target, HeaderList headers = {}) {
        Response w;
        const Request r = testing::MakeRequest(std::move(method), std::move(target), headers);
        testing::RunToEnd(router.Serve(w, r));
        return w;
    }

    static void expectCORS(const Response& w) {
        EXPECT_EQ(w.Header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(w.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
        EXPECT_EQ(w.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    }

    // No database and no engine: these tests must stay with requests that are answered before a
    // handler needs either.
    Server server{nullptr, nullptr};
    Router router;
};

// Browsers send preflight requests without the Authorization header. If the token check came
// first, it would answer 401 and the real request would never be sent.
TEST_F(RoutesTest, PreflightOfEveryWrappedRouteIsAnsweredBeforeTheTokenCheck) {
    for (const std::string& path : kWrapped) {
        SCOPED_TRACE(path);
        Response w = serve("OPTIONS", path, {{"Origin", "https://ui.example"}});
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.body, "");
        expectCORS(w);
    }
}

TEST_F(RoutesTest, ProtectedRoutesRefuseMissingTokensWithCORSHeaders) {
    // Starts at 1 to skip the login route, which has to work without a token.
    for (size_t i = 1; i < kWrapped.size(); ++i) {
        SCOPED_TRACE(kWrapped[i]);
        Response w = serve("GET", kWrapped[i]);
        EXPECT_EQ(w.status, 401);
        EXPECT_EQ(w.body, "Missing Authorization header\n");
        // The refusal carries the CORS headers too, since a browser otherwise hides the status and
        // the body from the page.
        expectCORS(w);
    }
}

TEST_F(RoutesTest, MethodCheckOfCORSIsCaseSensitive) {
    // Not taken for a preflight, so the request goes on to the token check, which refuses it. The
    // CORS headers are set before that and remain.
    Response w = serve("options", "/api/v1/logs");
    EXPECT_EQ(w.status, 401);
    expectCORS(w);
}

TEST_F(RoutesTest, OversizedBodiesAreRefusedWithCORSHeaders) {
    // The login route has no token check, so the 413 can be tested without a token.
    Request r = testing::MakeRequest("POST", "/api/v1/auth/login");
    r.bodyTooLarge = true;
    Response w;
    testing::RunToEnd(router.Serve(w, r));
    EXPECT_EQ(w.status, 413);
    EXPECT_EQ(w.body, "Request body too large\n");
    expectCORS(w);
}

TEST_F(RoutesTest, MetricsNeedNoTokenAndSendNoCORS) {
    Response w = serve("GET", "/metrics");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_FALSE(w.Header("Access-Control-Allow-Origin").has_value());
    EXPECT_NE(w.body.find("# TYPE"), std::string::npos);
}

// OPTIONS is used since it would get 200 on a wrapped route. The 404 shows that CORS belongs to
// the single routes and not to the router as a whole.
TEST_F(RoutesTest, UnknownPathsGet404WithoutCORS) {
    for (const char* path : {"/api/v1/logs/", "/api/v1", "/metrics/", "/api/v1/users"}) {
        SCOPED_TRACE(path);
        Response w = serve("OPTIONS", path);
        EXPECT_EQ(w.status, 404);
        EXPECT_EQ(w.body, "404 page not found\n");
        EXPECT_FALSE(w.Header("Access-Control-Allow-Origin").has_value());
    }
}

}  // namespace
}  // namespace quorvane::api
