// The API's HTTP surface: CORS, unknown paths, the body cap, "/metrics" and the log route.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <thread>
#include <vector>

#include "tests/e2e/api_e2e.hpp"
#include "tests/support/loopback_peers.hpp"

namespace quorvane::testing::e2e {
namespace {

// Sends real HTTP requests to one server process and checks the status, headers and body of each
// reply. SetUpTestSuite starts that process once for all the tests here and TearDownTestSuite ends
// it, so whatever one test changes on the server is there for the next. Most requests go through
// HttpRequest. RawExchange is used where the exact bytes matter, and curl where its own behaviour
// does. Only the preflight test asserts that the server came up, so run alone, another test shows
// a failed start only as wrong replies.
class HttpSurfaceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = std::make_unique<QuorvaneProcess>(); }
    static void TearDownTestSuite() { server.reset(); }
    static uint16_t port() { return server->apiPort(); }
    // Logs in anew on every call. A failed login is not reported here: the caller gets an empty
    // token and sees it as an unexpected status.
    static std::string token() { return Login(port(), "admin", kTestAdminPassword).value_or(""); }

    // The count catches a header sent twice, which browsers refuse for Allow-Origin.
    // Allow-Credentials has to stay absent because browsers do not accept it together with the "*"
    // origin.
    static void ExpectCORS(const HttpReply& r) {
        EXPECT_EQ(r.HeaderCount("Access-Control-Allow-Origin"), 1u);
        EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
        EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
        EXPECT_FALSE(r.Header("Access-Control-Max-Age").has_value());
        EXPECT_FALSE(r.Header("Access-Control-Allow-Credentials").has_value());
    }

    static std::unique_ptr<QuorvaneProcess> server;
};
std::unique_ptr<QuorvaneProcess> HttpSurfaceTest::server;

TEST_F(HttpSurfaceTest, PreflightNeedsNoToken) {
    ASSERT_TRUE(server->apiReady()) << server->Stderr();
    // Browsers send a preflight without the Authorization header, so it has to be answered before
    // the token check. The same path answers a GET without a token with 401, as the next test
    // shows.
    HttpReply r = HttpRequest(
        port(), "OPTIONS", "/api/v1/logs", {},
        {{"Origin", "https://ui.example"}, {"Access-Control-Request-Method", "DELETE"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    ExpectCORS(r);
}

TEST_F(HttpSurfaceTest, RefusalsOfWrappedRoutesCarryCORS) {
    HttpReply noToken = HttpRequest(port(), "GET", "/api/v1/logs");
    EXPECT_EQ(noToken.status, 401);
    EXPECT_EQ(noToken.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(noToken.body, "Missing Authorization header\n");
    ExpectCORS(noToken);

    // The token is valid, so the refusal can only be about the method. Without the CORS headers a
    // page from another origin could not read the status or the text.
    HttpReply wrongMethod =
        HttpRequest(port(), "PUT", "/api/v1/load-balancers", "{}", Bearer(token()));
    EXPECT_EQ(wrongMethod.status, 405);
    EXPECT_EQ(wrongMethod.body, "Method not allowed\n");
    ExpectCORS(wrongMethod);
}

TEST_F(HttpSurfaceTest, UnknownPathsAre404WithoutCORS) {
    // A trailing slash, an extra segment, the bare root and a capital letter: routes match exactly
    // and by case. The valid token rules out a 401, and OPTIONS shows that preflights are answered
    // on known routes only.
    for (const char* path : {"/api/v1/logs/", "/api/v1/logs/x", "/", "/api/v1/Logs"}) {
        for (const char* method : {"GET", "OPTIONS", "POST"}) {
            SCOPED_TRACE(std::string(method) + " " + path);
            HttpReply r = HttpRequest(port(), method, path, {}, Bearer(token()));
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.body, "404 page not found\n");
            EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
            EXPECT_FALSE(r.Header("Access-Control-Allow-Origin").has_value());
        }
    }
}

TEST_F(HttpSurfaceTest, BodiesOverOneMebibyteAre413AndNothingElse) {
    // 1 << 20 is 1,048,576 bytes, exactly the cap, which still passes. Spaces alone hold no JSON
    // value, so the refusal comes from the parser.
    const std::string atCap(1 << 20, ' ');
    HttpReply fits = HttpRequest(port(), "POST", "/api/v1/auth/login", atCap);
    EXPECT_EQ(fits.status, 400);  // read in full: empty JSON input

    // The object is 20 bytes long, so the body is 1,048,596 bytes, 20 over the cap. It starts with
    // complete JSON, so the 413 has to come from the size and not from a parse error.
    const std::string over(std::string("{\"username\":\"admin\"}") + std::string(1 << 20, ' '));
    HttpReply tooBig = HttpRequest(port(), "POST", "/api/v1/auth/login", over);
    EXPECT_EQ(tooBig.status, 413) << tooBig.error;
    EXPECT_EQ(tooBig.body, "Request body too large\n");
    EXPECT_EQ(tooBig.Header("Content-Type"), "text/plain; charset=utf-8");
    ExpectCORS(tooBig);

    // A chunked body passes the cap only while it is being read.
    std::string chunked =
        "POST /api/v1/settings/update HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        "Authorization: Bearer " +
        token() + "\r\n\r\n";
    const std::string piece(64 * 1024, 'x');
    // Chunk sizes are hexadecimal: 10000 is 65,536 bytes, the length of one piece. Sixteen pieces
    // would be exactly 1 MiB; the seventeenth brings the body to 1,114,112 bytes and over the cap.
    for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + piece + "\r\n";
    chunked += "0\r\n\r\n";
    const std::string raw = RawExchange(port(), chunked);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 413 ")) << raw.substr(0, 200);
    EXPECT_NE(raw.find("Request body too large\n"), std::string::npos);
    // Reads the settings back to show that the refused update stored nothing.
    HttpReply settings = HttpRequest(port(), "GET", "/api/v1/settings", {}, Bearer(token()));
    EXPECT_EQ(
        settings.body,
        R"({"id":0,"telegram_bot_token":"","telegram_chat_id":"","notifications_enabled":false})"
        "\n");
}

TEST_F(HttpSurfaceTest, CurlWithExpectContinueGetsTheCapRefusalAtOnce) {
    // For a body this large curl sends "Expect: 100-continue" and holds the body back for a
    // moment, so the server can refuse on the declared length alone. The reply body is discarded,
    // which leaves the status as the whole output.
    auto r = RunCommand(
        "head -c 2000000 /dev/zero | curl -s -o /dev/null -w '%{http_code}' "
        "--data-binary @- http://127.0.0.1:" +
        std::to_string(port()) + "/api/v1/auth/login");
    EXPECT_EQ(r.output, "413");
}

TEST_F(HttpSurfaceTest, MetricsAreValidExpositionTextWithoutTokenOrCORS) {
    HttpReply r = HttpRequest(port(), "GET", "/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_FALSE(r.Header("Access-Control-Allow-Origin").has_value());
    EXPECT_NE(r.body.find("process_cpu_seconds_total"), std::string::npos);
    // A shell pipeline ends with the status of its last command, so exitStatus is the verdict of
    // promtool, not of curl.
    auto check = RunCommand("curl -s http://127.0.0.1:" + std::to_string(port()) +
                            "/metrics | promtool check metrics");
    EXPECT_EQ(check.exitStatus, 0) << check.output;
}

TEST_F(HttpSurfaceTest, LogsHoldTheListeningEntryAsJSON) {
    HttpReply r = HttpRequest(port(), "GET", "/api/v1/logs", {}, Bearer(token()));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // Has to stop the test on a short body: with fewer than two bytes, size() - 2 below would wrap
    // around and substr would throw.
    ASSERT_GT(r.body.size(), 2u);
    EXPECT_EQ(r.body.substr(r.body.size() - 2), "]\n");
    bool listening = false;
    // Kept in a named variable because as_array() returns a reference into it, which the loop uses
    // throughout.
    const boost::json::value entries = ParseJSON(r);
    for (const auto& entry : entries.as_array()) {
        const auto& e = entry.as_object();
        EXPECT_EQ(e.size(), 3u);
        EXPECT_TRUE(e.contains("timestamp"));
        const std::string expected = "API Server listening on 127.0.0.1:" + std::to_string(port());
        if (e.at("message").as_string() == expected) {
            listening = true;
            EXPECT_EQ(e.at("level"), "INFO");
        }
    }
    EXPECT_TRUE(listening) << r.body;
}

// Both requests are written by hand to control the exact bytes. The HEAD reply carries the length
// a GET would have, 29 bytes for "Missing Authorization header" and its newline, yet ends right
// after the blank line.
TEST_F(HttpSurfaceTest, MalformedRequestsAre400AndHeadGetsNoBody) {
    const std::string bad = RawExchange(port(), "NOT HTTP AT ALL\r\n\r\n");
    EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 ")) << bad;
    EXPECT_NE(bad.find("\r\n\r\nBad Request\n"), std::string::npos) << bad;
    const std::string head =
        RawExchange(port(), "HEAD /api/v1/logs HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 401 ")) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    EXPECT_NE(head.find("Content-Length: 29\r\n"), std::string::npos) << head;
}

// Heads up to 1 MiB are read, as on the traffic listeners, one field of 100 KiB included.
TEST_F(HttpSurfaceTest, RequestHeadsUpToOneMebibyteAreRead) {
    // Left without the closing blank line so that each case can append its own fields.
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    const std::string big =
        RawExchange(port(), head + "X-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n");
    EXPECT_TRUE(big.starts_with("HTTP/1.1 200 ")) << big.substr(0, 100);
    std::string many = head;
    // Twelve fields of 80 KiB make 960 KiB, just under the limit of 1024 KiB for the whole head.
    for (int i = 0; i < 12; ++i)
        many += "X-" + std::to_string(i) + ": " + std::string(80 * 1024, 'a') + "\r\n";
    const std::string manyFields = RawExchange(port(), many + "\r\n");
    EXPECT_TRUE(manyFields.starts_with("HTTP/1.1 200 ")) << manyFields.substr(0, 100);
    // The value alone is 1 MiB, so the request line and the other fields push the head over the
    // limit.
    const std::string over =
        RawExchange(port(), head + "X-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n");
    EXPECT_TRUE(over.starts_with("HTTP/1.1 431 ")) << over.substr(0, 100);
}

// Connection tests that wait out their handshake limit hold no thread of the API: while fifty
// of them are in flight, "/metrics" and a login answer before any of them has ended.
TEST_F(HttpSurfaceTest, SlowConnectionTestsDelayNoOtherRoute) {
    // Accepts and never answers the ClientHello, so each test waits its full 5 s.
    TCPPeer silent([](boost::asio::ip::tcp::socket& socket) { ReadToEnd(socket); });
    // Fetched once up front, so the threads send only the slow request and no logins of their own.
    const std::string bearer = token();
    const std::string body = R"({"address":"127.0.0.1","port":)" + std::to_string(silent.port()) +
                             R"(,"tls_enabled":true})";
    constexpr int kSlow = 50;
    // Atomic because the slow threads raise it while the main thread reads it.
    std::atomic<int> ended = 0;
    std::vector<std::thread> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.emplace_back([&] {
            HttpReply r =
                HttpRequest(port(), "POST", "/api/v1/tools/test-connection", body, Bearer(bearer));
            // A failed handshake is a result of the test, not an error of the route, so the status
            // is still 200 and the reason is in the body.
            EXPECT_EQ(r.status, 200);
            EXPECT_NE(r.body.find("TLS Handshake failed"), std::string::npos) << r.body;
            ++ended;
        });
    }
    // Every test has connected and waits on its handshake.
    EXPECT_TRUE(WaitUntil([&] { return silent.accepted() == kSlow; })) << silent.accepted();
    // From here to the join the checks must stay EXPECT: a failing ASSERT would return while the
    // threads are joinable, and destroying a joinable std::thread ends the whole program.
    HttpReply metrics = HttpRequest(port(), "GET", "/metrics");
    const std::optional<std::string> login = Login(port(), "admin", kTestAdminPassword);
    // Read after both quick replies and before any join, so zero means that they came while all
    // the slow tests were still waiting.
    EXPECT_EQ(ended.load(), 0) << "the quick routes waited for slow tests";
    EXPECT_EQ(metrics.status, 200);
    EXPECT_TRUE(login.has_value());
    for (std::thread& t : slow) t.join();
    EXPECT_EQ(ended.load(), kSlow);
}

TEST_F(HttpSurfaceTest, ConnectionsAreKeptAliveUntilTheClientCloses) {
    // HTTP/1.1 connections persist unless a side says otherwise, so only the last request asks to
    // close. All three are handed over as one string, without waiting for replies in between.
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string last = "GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string raw = RawExchange(port(), req + req + last);
    size_t replies = 0;
    // Counts status lines; ++at steps past each match so that the next search finds a new one. Two
    // metrics replies and one 404 make three.
    for (size_t at = 0; (at = raw.find("HTTP/1.1 ", at)) != std::string::npos; ++at) ++replies;
    EXPECT_EQ(replies, 3u);
    EXPECT_NE(raw.find("404 page not found\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::testing::e2e
