// The pieces every route shares: request accessors, reply forms, the router, the CORS layer, the
// body cap and the token check.

#include <gtest/gtest.h>

#include <string>

#include "internal/api/auth.hpp"
#include "internal/api/body_limit.hpp"
#include "internal/api/handler.hpp"
#include "internal/api/router.hpp"
#include "tests/support/token_forge.hpp"
#include "tests/unit/api/requests.hpp"

namespace quorvane::api {
namespace {

using testing::MakeRequest;
using testing::RunToEnd;

// A handler that records that it ran and answers 200 "ok".
struct Probe {
    // Starts at zero for each Probe, so a test that needs a count for one request builds a fresh
    // one.
    int calls = 0;
    // The handler holds a pointer to this Probe, so the Probe must outlive it and its copies,
    // which all raise the one count. The body is a coroutine lambda, whose capture stays in the
    // lambda object and not in the coroutine frame, so the Handler itself must also live until the
    // run ends.
    Handler handler() {
        return [this](Response& w, const Request&) -> Task {
            ++calls;
            w.body = "ok";
            co_return;
        };
    }
};

// Runs `h` over one request and returns its reply.
Response serve(const Handler& h, const Request& r) {
    // The handler takes the reply and the request by reference. Both outlive the coroutine because
    // RunToEnd returns only once it has finished. An exception from the handler comes out of
    // RunToEnd, and then no reply is returned.
    Response w;
    RunToEnd(h(w, r));
    return w;
}

// A missing parameter, one without "=" and one with an empty value all read as an empty string, so
// a caller can't tell them apart.
TEST(Request, QueryValueDecodesAndTakesTheFirstValue) {
    struct Case {
        std::string target;
        std::string want;
    };
    // Names are decoded before they are compared: "%69d" becomes "id" and yields "9". A pair with
    // a broken escape is passed over and the search goes on, so "id=%zz&id=3" gives "3", while
    // "id=%4" has no later pair and gives "". A plus sign decodes to a space.
    const Case cases[] = {
        {"/d?id=5", "5"},
        {"/d?id=5&id=6", "5"},
        {"/d?x=1&id=7", "7"},
        {"/d?id=%31%32", "12"},
        {"/d?id=a+b", "a b"},
        {"/d?id=", ""},
        {"/d?id", ""},
        {"/d", ""},
        {"/d?idx=1", ""},
        {"/d?id=%zz&id=3", "3"},
        {"/d?id=%4", ""},
        {"/d?%69d=9", "9"},
        {"/d?id=1%27%20OR%201", "1' OR 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(MakeRequest("GET", c.target).QueryValue("id"), c.want);
    }
}

// Two headers whose names differ only in case count as the same header, and the earlier one in the
// list wins: "a", not "b". An absent header is an empty optional, distinct from a header with an
// empty value.
TEST(Request, PathStopsAtTheQueryAndHeadersMatchAnyCase) {
    Request r =
        MakeRequest("GET", "/api/v1/logs?x=1", {{"authorization", "a"}, {"Authorization", "b"}});
    EXPECT_EQ(r.Path(), "/api/v1/logs");
    EXPECT_EQ(r.Header("AUTHORIZATION"), "a");
    EXPECT_FALSE(r.Header("Origin").has_value());
}

TEST(Replies, ErrorFormReplacesContentTypeAndKeepsOtherHeaders) {
    Response w;
    // Stands for a header that an outer layer set before the error arose. It has to survive, or a
    // browser could not read the error reply across origins.
    w.SetHeader("Access-Control-Allow-Origin", "*");
    w.SetHeader("Content-Type", "application/json");
    writeError(w, 401, "Invalid token");
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.body, "Invalid token\n");
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.Header("Access-Control-Allow-Origin"), "*");
    // Counts the entries in the list itself, because a lookup by name returns one value and would
    // hide a second Content-Type that had been appended instead of replaced.
    size_t contentTypes = 0;
    for (const auto& [name, value] : w.headers) contentTypes += name == "Content-Type";
    EXPECT_EQ(contentTypes, 1u);
}

TEST(Replies, JSONFormEscapesHTMLCharactersAndEndsWithOneNewline) {
    Response w;
    writeJSON(w, boost::json::object{{"name", "<a>&</a>"}});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    EXPECT_EQ(w.body, "{\"name\":\"\\u003ca\\u003e\\u0026\\u003c/a\\u003e\"}\n");
}

TEST(Router, MatchesExactPathsOnlyAndAnswersOthersWith404WithoutCORS) {
    Probe probe;
    Router router;
    router.Handle("/api/v1/logs", probe.handler());
    struct Case {
        std::string target;
        int status;
    };
    // Two of the seven targets reach the probe: the exact path, and the same path with a query,
    // which is cut off before matching. A trailing slash, a shorter or longer path and other
    // letter case all miss.
    for (const Case& c : {Case{"/api/v1/logs", 200}, Case{"/api/v1/logs?limit=3", 200},
                          Case{"/api/v1/logs/", 404}, Case{"/api/v1/log", 404},
                          Case{"/api/v1/logs/x", 404}, Case{"/API/v1/logs", 404}, Case{"/", 404}}) {
        SCOPED_TRACE(c.target);
        Response w;
        const Request r = MakeRequest("GET", c.target);
        RunToEnd(router.Serve(w, r));
        EXPECT_EQ(w.status, c.status);
        if (c.status == 404) {
            EXPECT_EQ(w.body, "404 page not found\n");
            EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_FALSE(w.Header("Access-Control-Allow-Origin").has_value());
        }
    }
    // The total over the whole loop, which also proves that none of the 404 replies ran the
    // handler first.
    EXPECT_EQ(probe.calls, 2);
}

TEST(BodyLimit, RefusesAnOversizedBodyWithoutRunningTheHandler) {
    Probe probe;
    Handler h = limitBody(probe.handler());
    Request big = MakeRequest("POST", "/x");
    // The body stays empty and only the flag is set, so the refusal rests on the flag and not on a
    // length measured in this layer.
    big.bodyTooLarge = true;
    Response w = serve(h, big);
    EXPECT_EQ(w.status, 413);
    EXPECT_EQ(w.body, "Request body too large\n");
    EXPECT_EQ(probe.calls, 0);
    // The same wrapped handler then admits a request without the flag. The count goes from 0 to 1,
    // so the layer keeps no refusal from the request before.
    serve(h, MakeRequest("POST", "/x"));
    EXPECT_EQ(probe.calls, 1);
}

struct AuthCase {
    std::string name;
    // No value means that the header isn't sent at all, whereas an empty string sends it with an
    // empty value. Both cases expect the same message.
    std::optional<std::string> header;
    std::string message;  // empty: admitted
};

TEST(AuthMiddleware, RefusesEachMalformedHeaderWithItsOwnMessage) {
    const std::string key = "k";
    const std::string token = quorvane::testing::ForgeHMACToken("HS256", R"({"user_id":1})", key);
    // The form check wants the exact word "Bearer", one space and a rest without further spaces.
    // "Bearer " passes it with an empty token and so fails later as "Invalid token", while "Bearer
    // " plus a token, or a token with a space after it, fails the form check itself.
    const AuthCase cases[] = {
        {"absent", std::nullopt, "Missing Authorization header"},
        {"empty", "", "Missing Authorization header"},
        {"bearer_alone", "Bearer", "Invalid Authorization header"},
        {"lower_case_scheme", "bearer " + token, "Invalid Authorization header"},
        {"two_spaces", "Bearer  " + token, "Invalid Authorization header"},
        {"trailing_word", "Bearer " + token + " x", "Invalid Authorization header"},
        {"trailing_space", "Bearer " + token + " ", "Invalid Authorization header"},
        {"other_scheme", "Basic " + token, "Invalid Authorization header"},
        {"tab_separator", "Bearer\t" + token, "Invalid Authorization header"},
        {"bearer_space_nothing", "Bearer ", "Invalid token"},
        {"not_a_token", "Bearer nonsense", "Invalid token"},
        {"signed_elsewhere", "Bearer " + quorvane::testing::ForgeHMACToken("HS256", "{}", "x"),
         "Invalid token"},
        {"valid", "Bearer " + token, ""},
    };
    for (const AuthCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Probe and a new handler for each case, so that the expected count of 0 or 1
        // belongs to this case alone.
        Probe probe;
        Handler h = AuthMiddleware(probe.handler(), key);
        HeaderList headers;
        if (c.header) headers.emplace_back("Authorization", *c.header);
        Response w = serve(h, MakeRequest("GET", "/api/v1/logs", headers));
        if (c.message.empty()) {
            EXPECT_EQ(probe.calls, 1);
            EXPECT_EQ(w.status, 200);
        } else {
            EXPECT_EQ(probe.calls, 0);
            EXPECT_EQ(w.status, 401);
            EXPECT_EQ(w.body, c.message + "\n");
        }
    }
}

// The second header carries a token that would be admitted by itself. The refusal therefore shows
// that the layer stops at the first header instead of trying each in turn.
TEST(AuthMiddleware, ReadsOnlyTheFirstAuthorizationHeader) {
    const std::string token = quorvane::testing::ForgeHMACToken("HS256", "{}", "k");
    Probe probe;
    Handler h = AuthMiddleware(probe.handler(), "k");
    Response w =
        serve(h, MakeRequest("GET", "/",
                             {{"Authorization", "Basic x"}, {"Authorization", "Bearer " + token}}));
    EXPECT_EQ(w.body, "Invalid Authorization header\n");
    EXPECT_EQ(probe.calls, 0);
}

}  // namespace
}  // namespace quorvane::api
