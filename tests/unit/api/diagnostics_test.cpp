// The connection test against real loopback peers: nothing listening, a plain TCP server, and
// TLS servers with a self-signed certificate and chosen ALPN protocols.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <regex>
#include <thread>

#include "internal/engine/selfsigned.hpp"
#include "internal/platform/tls/server_config.hpp"
#include "tests/unit/api/api_fixture.hpp"

namespace quorvane::api::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Accepts connections on 127.0.0.1 and serves each in turn: a TLS handshake with the given
// ALPN protocols, one line of plain HTTP, or silence on a connection held open.
class Peer {
  public:
    // An empty list leaves the server without a protocol to choose, so the handshake succeeds with
    // no ALPN result.
    static std::unique_ptr<Peer> TLS(std::vector<std::string> alpn) {
        auto config = engine::generateSelfSignedCert();
        EXPECT_TRUE(config) << (config ? "" : config.error().message);
        (*config)->AppendALPN(alpn);
        // The constructor is private, so std::make_unique could not call it. The peer lives on the
        // heap and stays there, because its thread holds a pointer to it.
        return std::unique_ptr<Peer>(new Peer(*config, false));
    }
    static std::unique_ptr<Peer> Plain() { return std::unique_ptr<Peer>(new Peer(nullptr, false)); }
    static std::unique_ptr<Peer> Silent() { return std::unique_ptr<Peer>(new Peer(nullptr, true)); }

    // The flag must be set before the connection is made: serve() reads it right after accept()
    // returns. In the other order the wake-up could be served like a normal connection, the thread
    // would block in accept() again, and join() would never return. Joining here also keeps the
    // members alive for as long as the thread uses them.
    ~Peer() {
        stopping_ = true;
        tcp::socket wake(io_);  // a blocked accept() returns only for a connection
        boost::system::error_code ec;
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    uint16_t port() const { return port_; }

  private:
    // Port 0 lets the system pick a free port. The acceptor is listening before the thread starts,
    // so a client may connect as soon as the factory returns; the connection waits in the backlog
    // until accept() takes it.
    Peer(std::shared_ptr<tls::ServerConfig> config, bool silent)
        : config_(std::move(config)),
          silent_(silent),
          acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }

    // Serves one connection at a time. Outside silent mode the socket is closed at the end of each
    // turn, and a failed handshake or write only ends that turn, since its error code is
    // overwritten by the next accept().
    void serve() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = acceptor_.accept(ec);
            if (ec || stopping_) return;
            if (silent_) {
                // Kept so that the socket is not destroyed at the end of this turn. Closing it
                // would end the client's handshake at once, and the time limit would never be
                // reached.
                held_.push_back(std::move(socket));
            } else if (config_) {
                asio::ssl::stream<tcp::socket> stream(std::move(socket), config_->Context());
                stream.handshake(asio::ssl::stream_base::server, ec);
            } else {
                // Sent without waiting for a request. A client that starts TLS reads this text
                // where it expects a TLS record, so its handshake fails.
                asio::write(socket, asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\n\r\n")),
                            ec);
            }
        }
    }

    // Null means plain TCP; serve() looks at it only when the peer is not silent.
    std::shared_ptr<tls::ServerConfig> config_;
    bool silent_;
    // Declared before the acceptor and the held sockets, which use it and so must be destroyed
    // first.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<tcp::socket> held_;  // silent connections, closed with the peer
    uint16_t port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

// The reply of one connection test, with its log both whole and split into lines. For a status
// other than 200 only the status is filled in.
struct Report {
    int status = 0;
    bool success = false;
    std::vector<std::string> lines;
    std::string logs;
};

class TestConnectionTest : public APITest {
  protected:
    Report run(const std::string& address, uint16_t port, bool tls, bool h2) {
        boost::json::object body{
            {"address", address}, {"port", port}, {"tls_enabled", tls}, {"http2_enabled", h2}};
        Response w = call(&Server::testConnection, "POST", "/api/v1/tools/test-connection",
                          boost::json::serialize(body));
        Report r;
        r.status = w.status;
        if (w.status != 200) return r;
        EXPECT_EQ(w.Header("Content-Type"), "application/json");
        auto reply = parse(w).as_object();
        EXPECT_EQ(reply.size(), 2u);
        r.success = reply.at("success").as_bool();
        r.logs = std::string(reply.at("logs").as_string());
        EXPECT_EQ(r.logs.back(), '\n');
        // Cuts the log at each newline and leaves the newline out: "a\nb\n" gives "a" and "b".
        // Text after the last newline would be lost, which is why the log is first checked to end
        // with one.
        for (size_t start = 0, end; (end = r.logs.find('\n', start)) != std::string::npos;
             start = end + 1) {
            r.lines.push_back(r.logs.substr(start, end - start));
        }
        return r;
    }
};

// Matches durations such as "850ns", "1.5ms" or "1m2.5s": hours and minutes are optional, and a
// number with its unit must follow.
const std::string kDuration = R"(([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9]+)?(ns|µs|ms|s))";

// regex_match has to cover the whole line, so extra text at either end fails. Parentheses that
// belong to the message must be escaped in the pattern.
void ExpectLine(const std::string& line, const std::string& pattern) {
    EXPECT_TRUE(std::regex_match(line, std::regex(pattern))) << line << "\n  !~ " << pattern;
}

// The status tells that the test ran, and "success" tells how it went. TLS and HTTP/2 are asked
// for here, yet the log stops after two lines because the TCP step failed.
TEST_F(TestConnectionTest, ClosedPortFailsAtTheTCPStepWithStatus200) {
    const uint16_t port = quorvane::testing::FreePort();
    Report r = run("127.0.0.1", port, true, true);
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(r.success);
    ASSERT_EQ(r.lines.size(), 2u) << r.logs;
    EXPECT_EQ(r.lines[0], "Testing connection to 127.0.0.1:" + std::to_string(port) + "...");
    EXPECT_EQ(r.lines[1], "❌ TCP Connection failed: dial tcp 127.0.0.1:" + std::to_string(port) +
                              ": connect: Connection refused");
}

TEST_F(TestConnectionTest, PlainTCPEndsWithHTTPOnly) {
    auto peer = Peer::Plain();
    // HTTP/2 is asked for without TLS. ALPN is part of the TLS handshake, so the setting leaves no
    // trace in the log.
    Report r = run("127.0.0.1", peer->port(), false, true);
    EXPECT_TRUE(r.success);
    ASSERT_EQ(r.lines.size(), 3u) << r.logs;
    ExpectLine(r.lines[1], "✅ TCP Connection successful \\(took " + kDuration + "\\)");
    EXPECT_EQ(r.lines[2], "✅ Configuration complete (HTTP only).");
}

TEST_F(TestConnectionTest, TLSAgainstAPlainServerFailsWithTheHint) {
    auto peer = Peer::Plain();
    Report r = run("localhost", peer->port(), true, false);
    EXPECT_FALSE(r.success);
    ASSERT_EQ(r.lines.size(), 5u) << r.logs;
    EXPECT_EQ(r.lines[2], "Attempting TLS Handshake...");
    ExpectLine(r.lines[3], "❌ TLS Handshake failed: .+");
    EXPECT_EQ(r.lines[4],
              "⚠️ The backend node might not be running HTTPS, or it is dropping the "
              "connection.");
}

TEST_F(TestConnectionTest, TLSWithTheALPNTheServerChose) {
    struct Case {
        std::string name;
        std::vector<std::string> serverALPN;
        bool h2;
        // "TLS_OK" stands for the success line, whose duration differs from run to run; the loop
        // below matches that line by pattern and the others exactly.
        std::vector<std::string> tail;  // the lines after "Attempting TLS Handshake..."
    };
    const Case cases[] = {
        {"h2_agreed",
         {"h2", "http/1.1"},
         true,
         {"ℹ️ HTTP/2 (ALPN h2) is enabled.", "TLS_OK", "ℹ️ Negotiated Protocol (ALPN): h2",
          "✅ Configuration complete."}},
        {"h2_asked_http11_given",
         {"http/1.1"},
         true,
         {"ℹ️ HTTP/2 (ALPN h2) is enabled.", "TLS_OK",
          "ℹ️ Negotiated Protocol (ALPN): http/1.1",
          "⚠️ Warning: HTTP/2 was requested, but backend negotiated http/1.1",
          "✅ Configuration complete."}},
        {"h2_asked_none_given",
         {},
         true,
         {"ℹ️ HTTP/2 (ALPN h2) is enabled.", "TLS_OK", "ℹ️ Negotiated Protocol (ALPN): ",
          "⚠️ Warning: HTTP/2 was requested, but backend negotiated ",
          "✅ Configuration complete."}},
        {"http11_only_offered",
         {"h2", "http/1.1"},
         false,
         {"TLS_OK", "ℹ️ Negotiated Protocol (ALPN): http/1.1", "✅ Configuration complete."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = Peer::TLS(c.serverALPN);
        Report r = run("127.0.0.1", peer->port(), true, c.h2);
        EXPECT_TRUE(r.success) << r.logs;
        // Three lines come before the tail: the target, the TCP result and the start of the
        // handshake. A tail of five lines therefore means eight in all.
        ASSERT_EQ(r.lines.size(), 3 + c.tail.size()) << r.logs;
        EXPECT_EQ(r.lines[2], "Attempting TLS Handshake...");
        for (size_t i = 0; i < c.tail.size(); ++i) {
            if (c.tail[i] == "TLS_OK") {
                ExpectLine(r.lines[3 + i],
                           "✅ TLS Handshake successful \\(took " + kDuration + "\\)");
            } else {
                EXPECT_EQ(r.lines[3 + i], c.tail[i]);
            }
        }
    }
}

// Waits out the 5 s handshake limit once: a peer that accepts and never answers.
TEST_F(TestConnectionTest, HandshakeWithASilentPeerEndsAtItsLimit) {
    auto peer = Peer::Silent();
    // The TCP step succeeds because the peer accepts; only the handshake runs into the limit.
    Report r = run("127.0.0.1", peer->port(), true, false);
    EXPECT_FALSE(r.success);
    ASSERT_EQ(r.lines.size(), 5u) << r.logs;
    EXPECT_EQ(r.lines[3], "❌ TLS Handshake failed: i/o timeout");
}

TEST_F(TestConnectionTest, IPv6LiteralsNeedBrackets) {
    // Address and port are joined as given, so "::1" and 80 become "::1:80", where the port can't
    // be told from the address. The failure comes from the form of the address, so it does not
    // matter whether anything listens on port 80.
    Report bare = run("::1", 80, false, false);
    ASSERT_EQ(bare.lines.size(), 2u) << bare.logs;
    EXPECT_EQ(bare.lines[0], "Testing connection to ::1:80...");
    ExpectLine(bare.lines[1], "❌ TCP Connection failed: .*too many colons.*");
}

TEST_F(TestConnectionTest, OnlyPostWithAReadableBodyIsTested) {
    Response get = call(&Server::testConnection, "GET", "/api/v1/tools/test-connection");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, "Method not allowed\n");
    // The port is text where a number is expected, so the body is refused before there is anything
    // to connect to.
    Response bad =
        call(&Server::testConnection, "POST", "/api/v1/tools/test-connection", R"({"port":"x"})");
    EXPECT_EQ(bad.status, 400);
}

}  // namespace
}  // namespace quorvane::api::testing
