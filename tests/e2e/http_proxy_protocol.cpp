// An HTTP load balancer announcing each client with a PROXY header to HAProxy, which parses
// the header (accept-proxy) and answers every request itself with the addresses it took
// from it, the HTTP version it was spoken to in, and how many connections it has seen from
// that client address.

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/api_e2e.hpp"
#include "tests/support/loopback_peers.hpp"

namespace quorvane::testing::e2e {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr const char* kHAProxy = "/usr/sbin/haproxy";

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// HAProxy with two accept-proxy frontends on loopback, plain and TLS (h2 or http/1.1 by
// ALPN), started as a daemon and stopped by its pid.
class HAProxyBackend {
  public:
    HAProxyBackend() : plainPort(FreePort()), tlsPort(FreePort()) {
        const std::string pem = dir_.path() + "/backend.pem";
        const CommandResult cert = RunCommand(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
            "-subj /CN=backend -keyout " +
            ShellQuote(dir_.path() + "/key.pem") + " -out " +
            ShellQuote(dir_.path() + "/cert.pem") + " && cat " +
            ShellQuote(dir_.path() + "/cert.pem") + " " + ShellQuote(dir_.path() + "/key.pem") +
            " > " + ShellQuote(pem));
        if (cert.exitStatus != 0) throw std::runtime_error("openssl failed: " + cert.output);
        const std::string cfg = dir_.path() + "/haproxy.cfg";
        std::ofstream(cfg) << config(pem);
        const std::string pidFile = dir_.path() + "/haproxy.pid";
        // -D: the launcher binds, forks the server and exits; the server's output goes to
        // the log so that nothing keeps the command's pipe open.
        const CommandResult started =
            RunCommand(std::string(kHAProxy) + " -D -q -f " + ShellQuote(cfg) + " -p " +
                       ShellQuote(pidFile) + " > " + ShellQuote(dir_.path() + "/log") + " 2>&1");
        pid_ = std::atoi(slurp(pidFile).c_str());
        if (started.exitStatus != 0 || pid_ <= 0) {
            throw std::runtime_error("haproxy did not start: " + slurp(dir_.path() + "/log"));
        }
    }
    ~HAProxyBackend() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    HAProxyBackend(const HAProxyBackend&) = delete;
    HAProxyBackend& operator=(const HAProxyBackend&) = delete;

    const uint16_t plainPort;
    const uint16_t tlsPort;

  private:
    std::string config(const std::string& pem) const {
        return "global\n"
               "    maxconn 256\n"
               "defaults\n"
               "    mode http\n"
               "    timeout connect 5s\n"
               "    timeout client 30s\n"
               "    timeout server 30s\n"
               "frontend seen\n"
               "    bind 127.0.0.1:" +
               std::to_string(plainPort) +
               " accept-proxy\n"
               "    bind 127.0.0.1:" +
               std::to_string(tlsPort) + " accept-proxy ssl crt " + pem +
               " alpn h2,http/1.1\n"
               "    stick-table type ipv6 size 1k store conn_cnt\n"
               "    tcp-request connection track-sc0 src\n"
               "    http-request return status 200 content-type text/plain lf-string "
               "\"src=%[src] sport=%[src_port] dst=%[dst] dport=%[dst_port] "
               "http=%[fc_http_major] conns=%[sc0_conn_cnt]\"\n";
    }

    TempDir dir_;
    pid_t pid_ = -1;
};

struct ProtocolCase {
    const char* name;
    int version;
    const char* listenIP;  // as stored: an IPv6 literal carries its brackets
    const char* clientIP;  // the address the client dials and HAProxy must report
    bool backendTLS;
    bool backendHTTP2;
    const char* httpMajor;  // the HTTP version HAProxy was spoken to in
};

const ProtocolCase kCases[] = {
    {"V1OverIPv4", 1, "127.0.0.1", "127.0.0.1", false, false, "1"},
    {"V2OverIPv4", 2, "127.0.0.1", "127.0.0.1", false, false, "1"},
    {"V1OverIPv6", 1, "[::1]", "::1", false, false, "1"},
    {"V2OverIPv6", 2, "[::1]", "::1", false, false, "1"},
    {"V1BeforeTheTLSHandshake", 1, "127.0.0.1", "127.0.0.1", true, false, "1"},
    {"V2BeforeTLSWithHTTP2", 2, "127.0.0.1", "127.0.0.1", true, true, "2"},
};

// One client connection: its local port and the bodies of the replies to `requests` requests
// sent one after the other on it (the last one asks to close).
struct ClientExchange {
    uint16_t localPort = 0;
    std::vector<std::string> bodies;
};

// Reads exactly `n` bytes after what `in` holds already; false on a short read.
bool take(tcp::socket& socket, asio::streambuf& in, std::size_t n, std::string& out) {
    boost::system::error_code ec;
    if (in.size() < n) asio::read(socket, in, asio::transfer_exactly(n - in.size()), ec);
    if (ec) return false;
    out.append(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
    in.consume(n);
    return true;
}

// A reply body framed by Content-Length or by chunks (an HTTP/2 backend's reply may have
// no length); nullopt when the reply is cut short.
std::optional<std::string> readBody(tcp::socket& socket, asio::streambuf& in) {
    boost::system::error_code ec;
    const std::size_t headSize = asio::read_until(socket, in, "\r\n\r\n", ec);
    if (ec) return std::nullopt;
    std::string head;
    take(socket, in, headSize, head);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    std::string body;
    if (const auto at = head.find("\r\ncontent-length: "); at != std::string::npos) {
        if (!take(socket, in, std::stoul(head.substr(at + 18)), body)) return std::nullopt;
        return body;
    }
    if (head.find("\r\ntransfer-encoding: chunked") == std::string::npos) return std::nullopt;
    for (;;) {
        const std::size_t lineSize = asio::read_until(socket, in, "\r\n", ec);
        if (ec) return std::nullopt;
        std::string line;
        take(socket, in, lineSize, line);
        const std::size_t size = std::stoul(line, nullptr, 16);
        std::string crlf;
        if (!take(socket, in, size, body) || !take(socket, in, 2, crlf)) return std::nullopt;
        if (size == 0) return body;  // no trailers expected
    }
}

ClientExchange exchange(const std::string& ip, uint16_t port, int requests) {
    ClientExchange out;
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address(ip), port}, ec);
    if (ec) return out;
    out.localPort = socket.local_endpoint().port();
    asio::streambuf in;
    for (int i = 0; i < requests; ++i) {
        const bool last = i + 1 == requests;
        const std::string request = "GET /who HTTP/1.1\r\nHost: shop.example\r\n" +
                                    std::string(last ? "Connection: close\r\n" : "") + "\r\n";
        if (!WriteAll(socket, request)) return out;
        std::optional<std::string> body = readBody(socket, in);
        if (!body) return out;
        out.bodies.push_back(std::move(*body));
    }
    return out;
}

// The value after "key=" in HAProxy's answer.
std::string field(const std::string& body, const std::string& key) {
    const auto at = body.find(key + "=");
    if (at == std::string::npos) return "";
    const auto from = at + key.size() + 1;
    return body.substr(from, body.find(' ', from) - from);
}

class HTTPProxyProtocolTest : public ::testing::TestWithParam<ProtocolCase> {
  protected:
    static void SetUpTestSuite() {
        haproxy = new HAProxyBackend();
        db = new Database(Store::SQLite);
        server = new RunningServer(*db);
    }
    static void TearDownTestSuite() {
        delete server;
        delete db;
        delete haproxy;
    }

    // Creates the case's load balancer in front of HAProxy and waits until it accepts.
    uint16_t createLoadBalancer(const ProtocolCase& c) {
        const uint16_t port = FreePort();
        const uint16_t backendPort = c.backendTLS ? haproxy->tlsPort : haproxy->plainPort;
        const std::string body =
            std::string(R"({"name":"pp-)") + c.name + R"(","protocol":"http","listen_ip":")" +
            c.listenIP + R"(","listen_port":)" + std::to_string(port) +
            R"(,"algorithm":"round_robin","proxy_protocol_enabled":true,)" +
            R"("proxy_protocol_version":)" + std::to_string(c.version) +
            R"(,"backend_http2_enabled":)" + (c.backendHTTP2 ? "true" : "false") +
            R"(,"backend_group":{"name":"haproxy","backends":[{"name":"haproxy",)" +
            R"("address":"127.0.0.1","port":)" + std::to_string(backendPort) +
            R"(,"enabled":true,"hc_enabled":false,"tls_enabled":)" +
            (c.backendTLS ? "true" : "false") + "}]}}";
        const HttpReply created = server->call("POST", "/api/v1/load-balancers", body);
        EXPECT_EQ(created.status, 201) << created.body;
        EXPECT_TRUE(WaitUntil([&] {
            asio::io_context io;
            tcp::socket probe(io);
            boost::system::error_code ec;
            probe.connect({asio::ip::make_address(c.clientIP), port}, ec);
            return !ec;
        })) << "load balancer "
            << c.name << " never listened";
        return port;
    }

    static HAProxyBackend* haproxy;
    static Database* db;
    static RunningServer* server;
};
HAProxyBackend* HTTPProxyProtocolTest::haproxy = nullptr;
Database* HTTPProxyProtocolTest::db = nullptr;
RunningServer* HTTPProxyProtocolTest::server = nullptr;

TEST_P(HTTPProxyProtocolTest, EveryRequestConnectionAnnouncesItsOwnClient) {
    const ProtocolCase& c = GetParam();
    const uint16_t port = createLoadBalancer(c);

    // Separate client connections: each backend connection names the client port of the
    // request it carries, so no backend connection served two clients.
    for (int i = 0; i < 3; ++i) {
        const ClientExchange client = exchange(c.clientIP, port, 1);
        ASSERT_EQ(client.bodies.size(), 1u) << "request " << i << " got no reply";
        const std::string& body = client.bodies[0];
        SCOPED_TRACE(body);
        EXPECT_EQ(field(body, "src"), c.clientIP);
        EXPECT_EQ(field(body, "sport"), std::to_string(client.localPort));
        EXPECT_EQ(field(body, "dst"), c.clientIP);
        EXPECT_EQ(field(body, "dport"), std::to_string(port));
        EXPECT_EQ(field(body, "http"), c.httpMajor);
    }

    // Two requests on one kept-alive client connection: two backend connections, each with
    // the same client in its header.
    const ClientExchange kept = exchange(c.clientIP, port, 2);
    ASSERT_EQ(kept.bodies.size(), 2u);
    for (const std::string& body : kept.bodies) {
        EXPECT_EQ(field(body, "sport"), std::to_string(kept.localPort)) << body;
    }
    const int first = std::atoi(field(kept.bodies[0], "conns").c_str());
    const int second = std::atoi(field(kept.bodies[1], "conns").c_str());
    EXPECT_EQ(second, first + 1) << kept.bodies[0] << "\n" << kept.bodies[1];
}

INSTANTIATE_TEST_SUITE_P(Versions, HTTPProxyProtocolTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProtocolCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quorvane::testing::e2e
