// HTTP load balancers configured through the API and driven by real clients (curl, openssl,
// raw sockets) against backends that record what reached them: client address headers,
// request bodies, the 502 answer, self-signed and file certificates, protocol switches, an
// HTTP/2 TLS backend, and a reload that lets a request in flight finish.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "tests/e2e/api_e2e.hpp"
#include "tests/support/http_backend.hpp"
#include "tests/support/loopback_peers.hpp"

namespace quorvane::testing::e2e {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The exact 71 bytes of the 502 body, with no newline at the end. The Content-Length check in
// WithoutBackendsAnswers502AndNeverFollowsTheTarget holds that number as a literal, so a change to
// this text has to change both.
const std::string kBadGateway =
    "502 Bad Gateway - Backend node is unreachable or dropped the connection";

// `tls` asks the load balancer to speak TLS to this backend; it says nothing about the side facing
// the client. The name follows from the port, so port 9000 gives "b9000".
boost::json::object BackendJSON(uint16_t port, bool tls = false) {
    return {{"name", "b" + std::to_string(port)},
            {"address", "127.0.0.1"},
            {"port", port},
            {"tls_enabled", tls}};
}

boost::json::array One(boost::json::object backend) {
    boost::json::array list;
    list.push_back(std::move(backend));
    return list;
}

// Tells whether a TCP connect to the loopback port succeeds. No byte is sent, so the answer is the
// same for plain and TLS listeners, and the listener sees a connection that closes again when `s`
// is destroyed. `io` has to be declared before `s`, because the socket uses it until its own
// destruction.
bool Accepts(uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

// Gives each test its own SQLite database and a running server on top of it. Tests reach the
// server through the management API and the load balancer through the port that Create returns.
class HTTPFrontend : public ::testing::Test {
  protected:
    HTTPFrontend() : db_(Store::SQLite), server_(db_) {}

    // Creates a load balancer on a fresh port with `fields` over the defaults and waits
    // until its port accepts.
    uint16_t Create(boost::json::object fields, boost::json::array backends) {
        const uint16_t port = FreePort();
        boost::json::object lb = HTTPLoadBalancerJSON(port, std::move(backends));
        // Assignment by key replaces a default of the same name and adds a key that is not there
        // yet, so a test names just the settings it cares about.
        for (auto& [k, v] : fields) lb[k] = v;
        auto reply = server_.call("POST", "/api/v1/load-balancers", boost::json::serialize(lb));
        // EXPECT is used because the ASSERT macros return without a value and would not compile in
        // a function that returns a port. After a failure the test therefore goes on with a port
        // that may not answer.
        EXPECT_EQ(reply.status, 201) << reply.body;
        EXPECT_TRUE(WaitUntil([&] { return Accepts(port); })) << Logs();
        return port;
    }

    // Every log message, oldest first, one per line.
    std::string Logs() {
        auto reply = server_.call("GET", "/api/v1/logs");
        std::string out;
        // The parsed value needs a name: as_array() returns a reference into it, and a temporary
        // would be gone before the loop body ran.
        const boost::json::value entries = ParseJSON(reply);
        for (const auto& e : entries.as_array()) {
            out += std::string(e.at("level").as_string()) + " " +
                   std::string(e.at("message").as_string()) + "\n";
        }
        return out;
    }
    // Polls by fetching the whole log again each time and looks for a substring. Since Logs() puts
    // the level before the message, callers can match "ERROR Proxy error to ..." across both, and
    // can stop before the part that varies, such as the system's error text. An entry from earlier
    // in the test matches as well.
    bool WaitForLog(const std::string& line) {
        return WaitUntil([&] { return Logs().find(line) != std::string::npos; });
    }

    // Declared before server_, which is built from it; destruction runs in reverse, so the
    // database outlives the server.
    Database db_;
    RunningServer server_;
};

std::string Raw(uint16_t port, const std::string& bytes) {
    return RawExchange(port, bytes);
}

TEST_F(HTTPFrontend, SetsClientAddressHeadersAndKeepsTheRest) {
    HTTPBackend backend;
    const uint16_t port = Create({}, One(BackendJSON(backend.port())));
    struct Case {
        // `extra` is pasted into the request head as it stands, so each header line in it must
        // carry its own CRLF, and an empty string adds nothing.
        const char* name;
        std::string extra;
        std::string forwardedFor;
    };
    const std::vector<Case> cases = {
        {"no earlier hop", "", "127.0.0.1"},
        {"one earlier hop", "X-Forwarded-For: 203.0.113.7\r\n", "203.0.113.7, 127.0.0.1"},
        {"two fields", "X-Forwarded-For: 203.0.113.7\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n",
         "203.0.113.7, 10.0.0.1, 10.0.0.2, 127.0.0.1"},
    };
    // One backend serves all cases, so case i is request number i + 1 there, and the page number
    // in the target proves that the record looked at belongs to this case.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        std::string reply = Raw(port, "GET /items?page=" + std::to_string(i) +
                                          " HTTP/1.1\r\nHost: shop.example:8443\r\n"
                                          "X-Real-IP: 6.6.6.6\r\n" +
                                          c.extra + "Connection: close\r\n\r\n");
        // rfind with position 0 can match at the start alone, which makes this a "starts with"
        // test.
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.name << reply;
        Received r = backend.WaitFor(i + 1);
        EXPECT_EQ(r.target, "/items?page=" + std::to_string(i)) << c.name;
        EXPECT_EQ(r.Field("Host"), "shop.example:8443") << c.name;
        EXPECT_EQ(r.Field("X-Forwarded-For"), c.forwardedFor) << c.name;
        EXPECT_EQ(r.Count("X-Forwarded-For"), 1) << c.name;
        EXPECT_EQ(r.Field("X-Real-IP"), "127.0.0.1") << c.name;
        // The request has no User-Agent, so one seen at the backend would have been added by the
        // proxy.
        EXPECT_EQ(r.Count("User-Agent"), 0) << c.name;
        for (const char* absent : {"Forwarded", "X-Forwarded-Host", "X-Forwarded-Proto", "Via"}) {
            EXPECT_EQ(r.Count(absent), 0) << c.name << " " << absent;
        }
    }
}

TEST_F(HTTPFrontend, StreamsChunkedAndContinueBodiesToTheBackend) {
    HTTPBackend backend;
    const uint16_t port = Create({}, One(BackendJSON(backend.port())));
    std::string chunked = Raw(port,
                              "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                              "Connection: close\r\n\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n");
    EXPECT_NE(chunked.find("backend:/up"), std::string::npos) << chunked;
    // The chunks of 6 and 5 bytes join to the 11 bytes of "hello world"; sizes and line ends of
    // the chunked coding must not show up in the body.
    EXPECT_EQ(backend.WaitFor(1).body, "hello world");

    // curl holds a large body back for "100 Continue".
    const std::string file = "/tmp/qv-e2e-body-" + std::to_string(::getpid());
    RunCommand("head -c 2000000 /dev/zero | tr '\\0' 'q' > " + file);
    auto result = RunCommand("curl -s -S --max-time 30 -H 'Expect: 100-continue' --data-binary @" +
                             file + " http://127.0.0.1:" + std::to_string(port) + "/big");
    std::remove(file.c_str());
    EXPECT_EQ(result.output, "backend:/big");
    Received big = backend.WaitFor(2);
    EXPECT_EQ(big.body.size(), 2000000u);
    // Together with the size check this shows that all 2,000,000 bytes came through unchanged,
    // with no framing bytes mixed in.
    EXPECT_EQ(big.body.find_first_not_of('q'), std::string::npos);
}

TEST_F(HTTPFrontend, WithoutBackendsAnswers502AndNeverFollowsTheTarget) {
    // Stands at the address the request names in its absolute target and Host header. A proxy that
    // took its destination from the request would connect here, and accepted() would no longer be
    // 0.
    TCPPeer trap([](tcp::socket&) {});
    const uint16_t port = Create({}, {});
    std::string reply =
        Raw(port, "GET http://127.0.0.1:" + std::to_string(trap.port()) +
                      "/steal?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(trap.port()) +
                      "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(reply.find("\r\nContent-Length: 71\r\n"), std::string::npos);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + kBadGateway)) << reply;
    // With no backend chosen, the log names just the path and query, not a full URL. Waiting for
    // the entry also means the proxy has dealt with the request before the trap's counter is read.
    EXPECT_TRUE(WaitForLog("ERROR Proxy error to /steal?x=1: ")) << Logs();
    EXPECT_EQ(trap.accepted(), 0);
}

TEST_F(HTTPFrontend, UnreachableBackendIsLoggedWithItsURL) {
    // Nothing is started on this port, so the connect to the backend fails and the proxy has to
    // answer by itself.
    const uint16_t closed = FreePort();
    const uint16_t port = Create({}, One(BackendJSON(closed)));
    HttpReply reply = HttpRequest(port, "GET", "/p?q=2");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, kBadGateway);
    EXPECT_TRUE(
        WaitForLog("ERROR Proxy error to http://127.0.0.1:" + std::to_string(closed) + "/p?q=2: "))
        << Logs();
}

TEST_F(HTTPFrontend, PassesAProtocolSwitchOnAsAByteRelay) {
    // A backend that switches to "websocket" and then echoes every byte.
    TCPPeer backend([](tcp::socket& socket) {
        asio::streambuf head;
        boost::system::error_code ec;
        // read_until may take in more than the head, and such extra bytes would not be echoed. The
        // client below avoids this by sending its first frame after it has seen the 101.
        asio::read_until(socket, head, "\r\n\r\n", ec);
        if (ec) return;
        WriteAll(socket,
                 "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: "
                 "websocket\r\n\r\n");
        char buf[4096];
        for (;;) {
            std::size_t n = socket.read_some(asio::buffer(buf), ec);
            if (ec) break;
            WriteAll(socket, std::string(buf, n));
        }
        // The loop ends when the client's half-close arrives through the proxy. Closing the
        // sending side here passes the end back, which lets ReadToEnd in the test finish.
        socket.shutdown(tcp::socket::shutdown_send, ec);
    });
    const uint16_t port = Create({}, One(BackendJSON(backend.port())));
    asio::io_context io;
    tcp::socket client(io);
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    WriteAll(client,
             "GET /chat HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    asio::streambuf in;
    asio::read_until(client, in, "\r\n\r\n");
    std::string head(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
    // Drops the response head. No frame has been sent yet, so no echoed byte can be lost with it.
    in.consume(in.size());
    WriteAll(client, "frame-1");
    // read_until leaves what it read in `in`, so "frame-1" is still there when the final
    // comparison joins it with the rest.
    asio::read_until(client, in, "frame-1");
    WriteAll(client, "frame-2");
    // Half-closes right after the second frame. The relay must pass on the end of one direction
    // while still carrying the other, or the echo of "frame-2" would be missing.
    client.shutdown(tcp::socket::shutdown_send);
    std::string rest = ReadToEnd(client);
    std::string all(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    EXPECT_EQ(all + rest, "frame-1frame-2");
}

TEST_F(HTTPFrontend, SelfSignedCertificateHasExactlyItsFields) {
    HTTPBackend backend;
    const uint16_t port = Create({{"ssl_enabled", true}}, One(BackendJSON(backend.port())));
    EXPECT_TRUE(
        WaitForLog("INFO HTTPS LoadBalancer web listening on 127.0.0.1:" + std::to_string(port)));
    // The `echo |` gives s_client an input that ends, so it leaves after the handshake instead of
    // waiting for more, and `timeout` bounds it if the handshake hangs.
    auto text =
        RunCommand("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                   " -servername any.example 2>/dev/null | "
                   "openssl x509 -noout -text -nameopt RFC2253")
            .output;
    for (const char* expected :
         {"Version: 3 (0x2)", "Serial Number: 1 (0x1)", "Signature Algorithm: ecdsa-with-SHA256",
          "Issuer: O=Quorvane Local Dev\n", "Subject: O=Quorvane Local Dev\n",
          "Public-Key: (256 bit)", "NIST CURVE: P-256", "X509v3 Key Usage: critical",
          "Digital Signature, Key Encipherment", "X509v3 Extended Key Usage: \n",
          "TLS Web Server Authentication\n", "X509v3 Basic Constraints: critical", "CA:FALSE\n"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    for (const char* absent : {"Subject Alternative Name", "CN=", "Key Identifier", "pathlen"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
    }
    auto dates =
        RunCommand("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                   " 2>/dev/null | openssl x509 -noout "
                   "-startdate -enddate -dateopt iso_8601")
            .output;
    // 365 days apart, from the moment of generation (no backdating).
    auto start = dates.substr(dates.find("notBefore=") + 10, 19);
    auto end = dates.substr(dates.find("notAfter=") + 9, 19);
    // The shell divides the difference in seconds by 3600, so `days` holds hours: 31,536,000 /
    // 3600 = 8760 = 365 * 24.
    auto days = RunCommand("echo $(( ($(date -ud '" + end + "' +%s) - $(date -ud '" + start +
                           "' +%s)) / 3600 ))")
                    .output;
    EXPECT_EQ(days, std::to_string(365 * 24) + "\n") << dates;

    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/secure?x=1";
    for (const char* version : {"--http2", "--http1.1"}) {
        auto reply =
            RunCommand("curl -sk --max-time 20 " + std::string(version) + " '" + url + "'");
        EXPECT_EQ(reply.output, "backend:/secure?x=1") << version;
    }
    // Without -k curl verifies the certificate, and a self-signed one has to make it fail.
    EXPECT_NE(RunCommand("curl -s --max-time 20 '" + url + "'").exitStatus, 0);
}

TEST_F(HTTPFrontend, MissingCertificateFileServesPlainHTTP) {
    HTTPBackend backend;
    const uint16_t port = Create({{"ssl_enabled", true},
                                  {"http3_enabled", true},
                                  {"cert_path", "/nonexistent/cert.pem"},
                                  {"key_path", "/nonexistent/key.pem"}},
                                 One(BackendJSON(backend.port())));
    // A certificate that cannot be read does not stop the load balancer: it logs the error and
    // comes up as "HTTP" rather than "HTTPS", even with http3_enabled set.
    EXPECT_TRUE(WaitForLog("ERROR Failed to load TLS cert from path for web: ")) << Logs();
    EXPECT_TRUE(
        WaitForLog("INFO HTTP LoadBalancer web listening on 127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(HttpRequest(port, "GET", "/plain").body, "backend:/plain");
}

TEST_F(HTTPFrontend, InlineCertificateIsPresented) {
    TempDir dir;
    RunCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=inline.example "
        "-keyout " +
        dir.path() + "/k.pem -out " + dir.path() + "/c.pem");
    // Reads a file byte for byte, line breaks included, as PEM text needs them. A file that cannot
    // be opened gives an empty string.
    auto read = [](const std::string& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    HTTPBackend backend;
    const uint16_t port = Create({{"ssl_enabled", true},
                                  {"cert_data", read(dir.path() + "/c.pem")},
                                  {"key_data", read(dir.path() + "/k.pem")}},
                                 One(BackendJSON(backend.port())));
    auto subject =
        RunCommand("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                   " 2>/dev/null | openssl x509 -noout -subject");
    // This subject tells the supplied certificate from the generated one, whose subject is
    // O=Quorvane Local Dev.
    EXPECT_NE(subject.output.find("CN = inline.example"), std::string::npos) << subject.output;
}

TEST_F(HTTPFrontend, ReachesAnHTTP2TLSBackend) {
    TempDir dir;
    RunCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=backend -keyout " +
        dir.path() + "/k.pem -out " + dir.path() + "/c.pem");
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // nghttpd is started.
    std::ofstream(dir.path() + "/doc.txt") << "served by nghttpd";
    const uint16_t backendPort = FreePort();
    // Started in the background; its pid (of the bounding `timeout`) ends it.
    const pid_t nghttpd = std::atoi(
        RunCommand("timeout 120 nghttpd -d " + dir.path() + " " + std::to_string(backendPort) +
                   " " + dir.path() + "/k.pem " + dir.path() + "/c.pem > /dev/null 2>&1 & echo $!")
            .output.c_str());
    ASSERT_GT(nghttpd, 0);
    ASSERT_TRUE(WaitUntil([&] { return Accepts(backendPort); }));
    // nghttpd speaks HTTP/2 alone, so the document can arrive only if the proxy uses that protocol
    // towards the backend. Its certificate is self-signed, and the proxy has to accept it.
    const uint16_t port =
        Create({{"backend_http2_enabled", true}}, One(BackendJSON(backendPort, /*tls=*/true)));
    EXPECT_EQ(HttpRequest(port, "GET", "/doc.txt").body, "served by nghttpd");
    ::kill(nghttpd, SIGTERM);
}

TEST_F(HTTPFrontend, ReloadLetsARequestInFlightFinish) {
    HTTPBackend backend;
    const uint16_t port = Create({}, One(BackendJSON(backend.port())));
    // Runs on a second thread because the backend keeps /hold unanswered until Release(). The
    // future's destructor waits for that thread, so the test must not return before it has
    // released the backend; the checks in between are EXPECTs, which carry on after a failure.
    auto held = std::async(std::launch::async, [&] { return HttpRequest(port, "GET", "/hold"); });
    // The reload may start only once the request has reached the backend; otherwise it might not
    // be in flight at all.
    EXPECT_EQ(backend.WaitFor(1).target, "/hold");

    // Any change reloads every load balancer: the old listener closes at once.
    EXPECT_EQ(RenameFirstLoadBalancer(server_, "web2"), 200);
    EXPECT_TRUE(WaitForLog("INFO HTTP LoadBalancer web2 listening on")) << Logs();
    EXPECT_TRUE(WaitUntil([&] { return HttpRequest(port, "GET", "/new").body == "backend:/new"; }));

    // Released after /new was answered, which shows the new listener at work while the old request
    // was still open.
    backend.Release();
    HttpReply old = held.get();
    EXPECT_EQ(old.status, 200);
    EXPECT_EQ(old.body, "backend:/hold");
}

}  // namespace
}  // namespace quorvane::testing::e2e
