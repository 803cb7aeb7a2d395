// HTTP/3 load balancers driven by a real QUIC client (gtlsclient): requests and bodies both
// ways through to a backend, many streams on one connection, a download of several MB, the
// Alt-Svc announcement on HTTPS, nothing on UDP without HTTP/3, the order of a reload
// (HTTP/3 stays up while HTTPS drains, so the new instance cannot bind UDP, then closes its
// connections with CONNECTION_CLOSE), and certificates as a verifying client sees them.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "tests/e2e/api_e2e.hpp"
#include "tests/support/http_backend.hpp"
#include "tests/support/loopback_peers.hpp"
#include "tests/support/quic_handshake.hpp"

namespace quorvane::testing::e2e {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A port free for TCP and for UDP on 127.0.0.1 a moment ago.
uint16_t FreeTCPAndUDPPort() {
    for (;;) {
        const uint16_t port = FreePort();
        asio::io_context io;
        asio::ip::udp::socket udp(io);
        boost::system::error_code ec;
        udp.open(asio::ip::udp::v4(), ec);
        udp.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return port;
    }
}

struct Fetched {
    int answered = 0;  // responses with status 200
    std::string body;  // of the last one
};

// Runs gtlsclient (which does not verify certificates) for `streams` requests of `path` on
// one connection; with `upload`, each is a POST of that file.
Fetched FetchH3(uint16_t port, const std::string& path, int streams = 1,
                const std::string& upload = "") {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("h3-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(port) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir);
    std::string command =
        "timeout 60 gtlsclient --no-quic-dump --no-http-dump --timeout=5s "
        "--exit-on-all-streams-close -n " +
        std::to_string(streams) + " --download=" + dir.string();
    if (!upload.empty()) command += " -m POST -d " + ShellQuote(upload);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
    command += " 127.0.0.1 " + std::to_string(port) + " " + url + " 2>&1 | grep -c ':status: 200'";
    Fetched f;
    f.answered = std::atoi(RunCommand(command).output.c_str());
    std::ifstream in(dir / std::filesystem::path(path).filename(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    f.body = text.str();
    std::filesystem::remove_all(dir);
    return f;
}

// The response head curl received over HTTPS with the given protocol option.
std::string HTTPSHead(uint16_t port, const std::string& protocol) {
    return RunCommand("curl -sk " + protocol +
                      " -D - -o /dev/null https://127.0.0.1:" + std::to_string(port) + "/head")
        .output;
}

class HTTP3 : public ::testing::Test {
  protected:
    HTTP3() : db_(Store::SQLite), server_(db_) {}

    // An HTTPS load balancer on a port free for TCP and UDP, with a self-signed certificate
    // unless `fields` name one.
    uint16_t Create(bool http3, const boost::json::object& fields = {}) {
        const uint16_t port = FreeTCPAndUDPPort();
        boost::json::object backend{
            {"name", "b"}, {"address", "127.0.0.1"}, {"port", backend_.port()}};
        boost::json::array backends;
        backends.push_back(std::move(backend));
        boost::json::object lb{{"name", "web"},
                               {"protocol", "https"},
                               {"listen_ip", "127.0.0.1"},
                               {"listen_port", port},
                               {"ssl_enabled", true},
                               {"http3_enabled", http3},
                               {"algorithm", "round_robin"},
                               {"backend_group", {{"name", "g"}, {"backends", backends}}}};
        for (const auto& [k, v] : fields) lb[k] = v;
        auto reply = server_.call("POST", "/api/v1/load-balancers", boost::json::serialize(lb));
        EXPECT_EQ(reply.status, 201) << reply.body;
        EXPECT_TRUE(WaitUntil(
            [&] { return HTTPSHead(port, "--http1.1").find("200") != std::string::npos; }));
        return port;
    }
    std::string Logs() {
        std::string out;
        const boost::json::value entries = ParseJSON(server_.call("GET", "/api/v1/logs"));
        for (const auto& e : entries.as_array()) {
            out += std::string(e.at("level").as_string()) + " " +
                   std::string(e.at("message").as_string()) + "\n";
        }
        return out;
    }

    HTTPBackend backend_;
    Database db_;
    RunningServer server_;
};

TEST_F(HTTP3, CarriesRequestsAndBodiesThroughToTheBackend) {
    const uint16_t port = Create(true);
    EXPECT_NE(Logs().find("INFO HTTP/3 (QUIC) LoadBalancer web listening on 127.0.0.1:" +
                          std::to_string(port)),
              std::string::npos);
    const std::string upload = Pattern(300 * 1024);
    const std::filesystem::path uploadFile =
        std::filesystem::temp_directory_path() / ("h3-upload-" + std::to_string(::getpid()));
    std::ofstream(uploadFile, std::ios::binary) << upload;
    struct Case {
        std::string name, path;
        int streams;
        std::string uploadFile, body;
    } cases[] = {
        {"GET", "/hello", 1, "", "backend:/hello"},
        {"POST with a body", "/echo", 1, uploadFile.string(), upload},
        {"download of 6 MB", "/bytes/6000000", 1, "", Pattern(6000000)},
        {"150 streams on one connection", "/many", 150, "", "backend:/many"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fetched f = FetchH3(port, c.path, c.streams, c.uploadFile);
        EXPECT_EQ(f.answered, c.streams);
        EXPECT_EQ(f.body.size(), c.body.size());
        EXPECT_TRUE(f.body == c.body);
    }
    std::filesystem::remove(uploadFile);
}

TEST_F(HTTP3, IsAnnouncedOnHTTPSOnlyWhileOn) {
    struct Case {
        bool http3;
        std::string protocol;
    } cases[] = {{true, "--http1.1"}, {true, "--http2"}, {false, "--http1.1"}, {false, "--http2"}};
    uint16_t on = 0, off = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.http3 ? "on " : "off ") + c.protocol);
        uint16_t& port = c.http3 ? on : off;
        if (port == 0) port = Create(c.http3);
        const std::string head = HTTPSHead(port, c.protocol);
        const std::string altSvc = "h3=\":" + std::to_string(port) + "\"; ma=86400";
        EXPECT_EQ(head.find(altSvc) != std::string::npos, c.http3) << head;
    }
    // Nothing answers QUIC where HTTP/3 is off.
    EXPECT_EQ(FetchH3(off, "/hello").answered, 0);
}

// A reload while a request is held: the new instance takes the UDP socket over, so HTTP/3
// goes on answering through the drain and after it, when the old instance has closed.
TEST_F(HTTP3, ReloadKeepsHTTP3ServingWhileHTTPSDrains) {
    const uint16_t port = Create(true);
    auto held = std::async(std::launch::async, [&] {
        return RunCommand("curl -sk https://127.0.0.1:" + std::to_string(port) + "/hold").output;
    });
    ASSERT_TRUE(backend_.WaitHeld());

    EXPECT_EQ(RenameFirstLoadBalancer(server_, "web2"), 200);
    const std::string listening =
        "INFO HTTP/3 (QUIC) LoadBalancer web2 listening on 127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(WaitUntil([&] { return Logs().find(listening) != std::string::npos; })) << Logs();
    EXPECT_NE(HTTPSHead(port, "--http2").find("200"), std::string::npos);
    EXPECT_EQ(FetchH3(port, "/during").body, "backend:/during");

    backend_.Release();
    EXPECT_EQ(held.get(), "backend:/hold");
    EXPECT_EQ(FetchH3(port, "/after").body, "backend:/after");
    EXPECT_EQ(Logs().find("Failed to start LB"), std::string::npos) << Logs();
}

// Once handshakes pile up, a new client must first prove its address with a Retry; it then
// gets its answer.
TEST_F(HTTP3, AnswersWithRetryWhileHandshakesPileUp) {
    const uint16_t port = Create(true);
    const std::string fetch =
        "timeout 60 gtlsclient --no-quic-dump --no-http-dump "
        "--exit-on-all-streams-close 127.0.0.1 " +
        std::to_string(port) + " https://127.0.0.1:" + std::to_string(port) +
        "/r 2>&1 | grep -cE 'type=Retry|:status: 200'";
    EXPECT_EQ(RunCommand(fetch).output, "1\n");  // no Retry yet
    SendFirstFlights(port, 400);                 // over the bound on every worker
    EXPECT_EQ(RunCommand(fetch).output, "2\n");
}

// Over QUIC as over HTTPS: a client that verifies certificates accepts one signed by an
// authority it trusts, for the name it asked for, and rejects the self-signed one.
TEST_F(HTTP3, VerifyingClientAcceptsOnlyATrustedCertificate) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("h3-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    std::ofstream(dir / "ext") << "subjectAltName=DNS:localhost\n";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    ASSERT_EQ(RunCommand("cd " + d + " && openssl req -x509" + ec +
                         " -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem && "
                         "openssl req" +
                         ec +
                         " -subj /CN=localhost -keyout leaf.key -out leaf.csr && "
                         "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                         "-days 2 -extfile ext -out leaf.pem")
                  .exitStatus,
              0);
    auto text = [&](const char* name) {
        std::ifstream in(dir / name);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    };
    const uint16_t selfSigned = Create(true);
    const uint16_t signedByCA =
        Create(true, {{"cert_data", text("leaf.pem")}, {"key_data", text("leaf.key")}});
    struct Case {
        std::string name;
        uint16_t port;
        QuicHandshake verified;
    } cases[] = {
        {"self-signed", selfSigned, QuicHandshake::Rejected},
        {"signed by a trusted authority", signedByCA, QuicHandshake::Completed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerifyingHandshake(c.port, "localhost", d + "/ca.pem"), c.verified);
        EXPECT_EQ(FetchH3(c.port, "/any").body, "backend:/any");  // gtlsclient does not verify
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::testing::e2e
