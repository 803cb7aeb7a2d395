// An HTTP load balancer of the real process against hostile backends and clients: response
// heads that cannot be held fail their request alone, ambiguous request framing never
// reaches a backend, and the time limits set in the environment close silent and idle
// connections.

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "tests/e2e/api_e2e.hpp"
#include "tests/support/loopback_peers.hpp"

namespace quorvane::testing::e2e {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A backend that answers each request on its connection with reply(target); an empty reply
// holds the connection, unanswered, until the proxy ends it.
class ScriptedBackend {
  public:
    // The peer's threads call serve(), which uses reply_, so reply_ must be ready before peer_ is
    // built. Members are initialized in the order of their declaration, which provides that. The
    // callback runs on those threads too.
    explicit ScriptedBackend(std::function<std::string(const std::string&)> reply)
        : reply_(std::move(reply)), peer_([this](tcp::socket& s) { serve(s); }) {}
    uint16_t port() const { return peer_.port(); }
    // Returns a copy made under the lock, since serve() may append from another thread while the
    // caller walks the list.
    std::vector<std::string> targets() const {
        std::lock_guard lock(mu_);
        return targets_;
    }

  private:
    // Handles one request per call: it takes the target from the request line, records it, then
    // answers or holds. A connection that ends before its head is complete leaves no record.
    void serve(tcp::socket& socket) {
        asio::streambuf head;
        boost::system::error_code ec;
        asio::read_until(socket, head, "\r\n\r\n", ec);
        if (ec) return;
        const std::string line(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        // Cuts out the text between the first two spaces: in "GET /a HTTP/1.1" start is 4, the
        // next space is at 6, and the 2 characters between them are "/a".
        const auto start = line.find(' ') + 1;
        const std::string target = line.substr(start, line.find(' ', start) - start);
        {
            // Recorded before the reply is written, so a client that has its answer will find its
            // target in targets(). The lock ends with this block and is not held during the
            // callback or while a connection is kept waiting.
            std::lock_guard lock(mu_);
            targets_.push_back(target);
        }
        const std::string reply = reply_(target);
        if (!reply.empty()) {
            WriteAll(socket, reply);
            return;
        }
        // Whatever still arrives is read and thrown away; the loop ends when the other side closes
        // or the connection fails.
        char sink[4096];
        while (!ec) socket.read_some(asio::buffer(sink), ec);
    }
    std::function<std::string(const std::string&)> reply_;
    // Guards targets_; mutable so that the const targets() can lock it.
    mutable std::mutex mu_;
    std::vector<std::string> targets_;
    TCPPeer peer_;  // last: its threads stop before the members above go
};

class HTTPHardening : public ::testing::Test {
  protected:
    // The default argument lets plain tests use this fixture without options, while HTTPLimits
    // passes an environment for the server process.
    explicit HTTPHardening(ProcessOptions options = {})
        : db_(Store::SQLite), server_(db_, std::move(options)) {}

    // An HTTP load balancer on a fresh port in front of one backend; waits until it accepts.
    uint16_t Create(uint16_t backendPort, bool tls = false) {
        const uint16_t port = FreePort();
        boost::json::object backend{{"name", "b"}, {"address", "127.0.0.1"}, {"port", backendPort}};
        auto lb = HTTPLoadBalancerJSON(port, boost::json::array{backend});
        lb["ssl_enabled"] = tls;
        auto reply = server_.call("POST", "/api/v1/load-balancers", boost::json::serialize(lb));
        EXPECT_EQ(reply.status, 201) << reply.body;
        EXPECT_TRUE(WaitUntil([&] { return Accepts(port); }));
        return port;
    }
    // Checks the TCP connect alone, so it works for TLS ports too, and leaves a connection that
    // closes without having sent a byte.
    static bool Accepts(uint16_t port) {
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        return !ec;
    }
    // The JSON text as received, not parsed. Strings searched for in it must therefore be free of
    // characters that JSON escapes, such as quotes.
    std::string Logs() { return server_.call("GET", "/api/v1/logs").body; }

    Database db_;
    RunningServer server_;
};

TEST_F(HTTPHardening, ABackendHeadThatCannotBeHeldFailsOnlyItsRequest) {
    // 71,680 bytes, a little more than 64 KiB: a large field that must still pass. Declared before
    // the backend, whose callback refers to it.
    const std::string big(70 * 1024, 'c');
    ScriptedBackend backend([&](const std::string& target) -> std::string {
        if (target == "/big-field") {
            return "HTTP/1.1 200 OK\r\nSet-Cookie: " + big + "\r\nContent-Length: 2\r\n\r\nok";
        }
        if (target == "/huge-head") {
            // 11 << 20 is 11,534,336 bytes in a single field, the size at which the head is
            // expected to be refused.
            return "HTTP/1.1 200 OK\r\nX: " + std::string(11u << 20, 'x') + "\r\n\r\n";
        }
        if (target == "/garbage") return "HTTP/1.1 2x0 OK\r\n\r\n";
        return "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfine!";
    });
    const uint16_t port = Create(backend.port());

    const std::string held =
        RawExchange(port, "GET /big-field HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(held.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << held.substr(0, 200);
    // The field has to arrive whole, from its name to the line end, so a shortened value would
    // fail here.
    EXPECT_NE(held.find("\r\nSet-Cookie: " + big + "\r\n"), std::string::npos);
    EXPECT_TRUE(held.ends_with("\r\n\r\nok"));
    for (const char* target : {"/huge-head", "/garbage"}) {
        HttpReply failed = HttpRequest(port, "GET", target);
        EXPECT_EQ(failed.status, 502) << target << " " << failed.error;
        EXPECT_TRUE(WaitUntil([&] {
            return Logs().find(std::string("Proxy error to http://127.0.0.1:") +
                               std::to_string(backend.port()) + target) != std::string::npos;
        })) << target;
    }
    // The process and its listener live on.
    EXPECT_EQ(HttpRequest(port, "GET", "/after").body, "fine!");
    // The management API answers as well, so the failed requests have not harmed the rest of the
    // process.
    EXPECT_EQ(server_.call("GET", "/api/v1/logs").status, 200);
}

TEST_F(HTTPHardening, AnAmbiguouslyFramedRequestNeverReachesTheBackend) {
    // An answer to /sound-head could overtake the broken body; that backend waits instead.
    ScriptedBackend backend([](const std::string& target) {
        if (target == "/sound-head") return std::string();
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    const uint16_t port = Create(backend.port());
    // Follows the first request on the same connection. If the proxy took "0\r\n\r\n" as the end
    // of a chunked body, this would look like a second request and be forwarded.
    const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
    // In none of these is chunked the final coding, so the end of the body cannot be determined
    // and the request must be refused with 400.
    for (std::string coding : {"identity", "chunked, identity", "x-unknown"}) {
        const std::string reply =
            RawExchange(port, "POST /front HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + coding +
                                  "\r\n\r\n0\r\n\r\n" + hidden);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << coding << reply;
    }
    // A sound head with a broken body: the client is told, and what follows is not read.
    const std::string badChunk =
        "POST /sound-head HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
    const std::string refused = RawExchange(port, badChunk + hidden);
    EXPECT_EQ(refused.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << refused;
    EXPECT_EQ(HttpRequest(port, "GET", "/last").body, "ok");
    // /last is sent after all the broken requests and serves as a marker: the list is examined
    // once it has appeared.
    ASSERT_TRUE(WaitUntil([&] {
        const auto seen = backend.targets();
        return std::find(seen.begin(), seen.end(), "/last") != seen.end();
    }));
    for (const auto& target : backend.targets()) {
        // /sound-head is permitted but not required, since its head may be forwarded before the
        // body turns out to be broken. /front and /smuggled must not be there.
        EXPECT_TRUE(target == "/sound-head" || target == "/last") << target;
    }
}

// Builds the options in one expression, which lets HTTPLimits use it in its constructor's
// initializer list.
ProcessOptions WithEnv(std::map<std::string, std::optional<std::string>> env) {
    ProcessOptions options;
    options.env = std::move(env);
    return options;
}

// Sends `bytes` and reads until the server closes: what it sent, when it closes within 20 s.
std::optional<std::string> ReplyBeforeClose(uint16_t port, const std::string& bytes) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    // A failed connect or write gives nullopt, so it cannot pass for a connection closed by the
    // server.
    if (ec || !WriteAll(s, bytes)) return std::nullopt;
    // The limit holds for each recv, so the 20 seconds start again whenever bytes arrive.
    timeval tv{20, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n > 0) {
            reply.append(buf, static_cast<size_t>(n));
            continue;
        }
        // An orderly close (0) and errors such as a reset both count as closed and return what
        // came before. EAGAIN or EWOULDBLOCK means that the time ran out with the connection still
        // open, which gives nullopt.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return reply;
        return std::nullopt;
    }
}

// An empty reply counts as a close too: has_value() asks whether the connection ended, not whether
// something was sent.
bool ServerCloses(uint16_t port, const std::string& bytes) {
    return ReplyBeforeClose(port, bytes).has_value();
}

// Sets limits of 1 to 1.5 seconds, far below the 20 seconds ReplyBeforeClose waits, so a close
// seen by a test comes well within its patience.
class HTTPLimits : public HTTPHardening {
  protected:
    HTTPLimits()
        : HTTPHardening(WithEnv({{"QUORVANE_TLS_HANDSHAKE_TIMEOUT", "1s"},
                                 {"QUORVANE_HTTP_HEADER_TIMEOUT", "1s"},
                                 {"QUORVANE_HTTP_IDLE_TIMEOUT", "1500ms"}})) {}
};

TEST_F(HTTPLimits, TheSettingsCloseSilentSlowAndIdleConnections) {
    ScriptedBackend backend([](const std::string&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    const uint16_t plain = Create(backend.port());
    const uint16_t secure = Create(backend.port(), true);
    EXPECT_TRUE(ServerCloses(plain, ""));
    // The empty line that would end the head is missing, so the server is left waiting for the
    // rest.
    EXPECT_TRUE(ServerCloses(plain, "GET / HTTP/1.1\r\nHost: a\r\n"));
    EXPECT_TRUE(ServerCloses(plain, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));  // then idle
    // No TLS handshake is ever begun on this connection.
    EXPECT_TRUE(ServerCloses(secure, ""));
}

// The management API's connections are under the same settings.
TEST_F(HTTPLimits, TheSettingsCoverTheAPI) {
    const uint16_t api = server_.port();
    // Compares an optional with "": a nullopt is unequal to it, so this demands both that the
    // server closed and that it sent nothing.
    EXPECT_EQ(ReplyBeforeClose(api, ""), "");
    // Once part of a head has arrived, the close is preceded by a 408, unlike on the silent
    // connection above.
    const auto slow = ReplyBeforeClose(api, "GET /metrics HTTP/1.1\r\nHost: a\r\n");
    ASSERT_TRUE(slow.has_value());
    EXPECT_EQ(slow->rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << *slow;
    // A complete request is answered normally, and the connection then closes for being idle; the
    // request itself does not ask for that.
    const auto idle = ReplyBeforeClose(api, "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(idle->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *idle;
}

// Starts its own server instead of using a fixture, because it needs a different environment.
// "soon" cannot be read as a duration, so the process must still start, name the rejected value
// and fall back to two minutes.
TEST(HTTPLimitSettings, AValueThatIsNoDurationKeepsTheDefaultAndSaysSo) {
    Database db(Store::SQLite);
    RunningServer server(db, WithEnv({{"QUORVANE_HTTP_IDLE_TIMEOUT", "soon"}}));
    EXPECT_TRUE(
        server.process->WaitForStderr("invalid QUORVANE_HTTP_IDLE_TIMEOUT \"soon\", using 2m0s"))
        << server.process->Stderr();
}

}  // namespace
}  // namespace quorvane::testing::e2e
