// The HTTP/2 client against a real HTTP/2 server (nghttpd), which speaks only h2: a success
// proves the exchange went over HTTP/2 after ALPN chose "h2".

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/platform/http/client_transport.hpp"
#include "internal/platform/tls/client_context.hpp"
#include "tests/support/quorvane_process.hpp"
#include "tests/unit/http/client_test_peers.hpp"

// Runs nghttpd as a child process and sends it requests through ClientRoundTrip. H2Server writes a
// certificate and a large file, starts the child and polls until the port accepts; its destructor
// ends the child before removing the files. The fetch helper performs one exchange and folds a
// failure of the head or of the body into a Got. The variable declared here hands the test's own
// environment to the child.
extern char** environ;

namespace quorvane::http {
namespace {

using namespace testpeers;
namespace fs = std::filesystem;

// nghttpd serving a document root over TLS on a loopback port; stopped by its pid.
class H2Server {
  public:
    // The process id keeps test processes running side by side apart. Two servers alive in one
    // process would share the directory.
    H2Server() : dir_(fs::temp_directory_path() / ("h2client-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_ / "htdocs");
        const auto pem = SelfSigned();
        // The temporary stream closes at the end of the statement, so the file is complete before
        // nghttpd is started.
        std::ofstream(dir_ / "cert.pem") << pem.cert;
        std::ofstream(dir_ / "key.pem") << pem.key;
        // Digits of growing products do not repeat in step, so a lost or swapped piece breaks the
        // comparison. At 1.5 MB the body far exceeds HTTP/2's default window of 65,535 bytes.
        for (std::size_t i = 0; big_.size() < 1'500'000; ++i)
            big_ += std::to_string(i * 2654435761u);
        std::ofstream(dir_ / "htdocs" / "big") << big_;
        port_ = quorvane::testing::FreePort();
        // These strings need names because argv keeps pointers into them until the spawn call has
        // returned.
        const std::string port = std::to_string(port_), root = (dir_ / "htdocs").string(),
                          key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
        const char* argv[] = {"nghttpd",    "--echo-upload", "-a",        "127.0.0.1",  "-d",
                              root.c_str(), port.c_str(),    key.c_str(), cert.c_str(), nullptr};
        if (posix_spawnp(&pid_, "nghttpd", nullptr, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            // After a failed spawn the value is unspecified; zero keeps the destructor from
            // signalling or waiting for a process that is not ours.
            pid_ = 0;
            return;
        }
        // No event tells when it listens: try to connect until it does, within a generous bound.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The loop can also end at the deadline without a listener, so a test must ask Running()
        // before using the server.
        while (!listening() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~H2Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        // The error_code form does not throw, which matters inside a destructor.
        fs::remove_all(dir_, ec);
    }
    bool Running() const { return pid_ > 0 && listening(); }
    std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& Big() const { return big_; }

  private:
    // Makes a plain TCP connection without a TLS handshake and drops it on return.
    bool listening() const {
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
        return !ec;
    }

    fs::path dir_;
    std::string big_;
    uint16_t port_ = 0;
    pid_t pid_ = 0;
};

struct Got {
    bool ok = false;
    std::string error;
    int status = 0;
    std::string body;
};

Got fetch(Request& req, boost::asio::ssl::context* ctx) {
    // An empty proxy environment keeps settings of the machine from diverting the loopback
    // request.
    const ProxyEnvironment none{};
    ClientSettings s;
    s.tls = ctx;
    s.proxies = &none;
    return RunClient<Got>([&]() -> Task<Got> {
        auto res = co_await ClientRoundTrip(req, s);
        // Status 0 means that no response head arrived; when just the body fails, the real status
        // is kept.
        if (!res) co_return Got{false, res.error().message, 0, ""};
        auto body = co_await ReadAll(*res->body);
        if (!body) co_return Got{false, body.error().message, res->status, ""};
        co_return Got{true, "", res->status, *body};
    });
}

TEST(H2Client, DownloadsAndUploadsLargeBodiesThroughFlowControl) {
    H2Server server;
    ASSERT_TRUE(server.Running()) << "nghttpd did not start";
    auto ctx = tls::NewBackendClientContext(tls::BackendALPN::H2AndHTTP11);
    ASSERT_TRUE(ctx.ok());

    Request get;
    get.method = "GET";
    get.scheme = "https";
    get.authority = server.Authority();
    get.target = "/big";
    // Host differs from the authority on purpose: the connection goes to the authority, whatever
    // name the request carries.
    get.host = "shop.example:8443";
    get.headers.Add("Accept-Encoding", "identity");
    const Got g = fetch(get, ctx->get());
    ASSERT_TRUE(g.ok) << g.error;
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, server.Big());

    Request post = get;
    post.method = "POST";
    post.target = "/echo";
    // The upload runs once with a declared length and once without, in pieces of 9000 bytes, and
    // must come back the same.
    for (bool declared : {true, false}) {
        StringBody body(server.Big(), declared, 9000);
        post.body = &body;
        const Got p = fetch(post, ctx->get());
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.body, server.Big()) << "declared=" << declared;
    }

    Request missing = get;
    // A 404 is a completed exchange, so ok is true and the status tells the result.
    missing.target = "/nothing-here";
    const Got m = fetch(missing, ctx->get());
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(m.status, 404);
}

TEST(H2Client, WithoutTheH2OfferTheSameServerIsNotSpokenTo) {
    H2Server server;
    ASSERT_TRUE(server.Running());
    // Without an ALPN offer the client has no agreement to speak HTTP/2.
    auto ctx = tls::NewBackendClientContext(tls::BackendALPN::None);
    Request get;
    get.method = "GET";
    get.scheme = "https";
    get.authority = server.Authority();
    get.target = "/big";
    EXPECT_FALSE(fetch(get, ctx->get()).ok);  // HTTP/1.1 to an h2-only server
}

}  // namespace
}  // namespace quorvane::http
