// ACME certificates end to end against a real pebble: an HTTPS load balancer that manages two
// names gets both (verified against pebble's root by curl, which gets the page; served over
// HTTP/3 as well), keeps serving them after a restart with pebble gone, refuses handshakes for
// other names, reports a refused name in pebble's words without managing the names after it,
// and renews a short-lived certificate while it runs.

#include <sys/stat.h>

#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/api_e2e.hpp"
#include "tests/support/loopback_peers.hpp"
#include "tests/support/pebble_server.hpp"

namespace quorvane::testing::e2e {
namespace {

namespace fs = std::filesystem;

void Answer(boost::asio::ip::tcp::socket& socket) {
    std::string request;
    char buf[4096];
    boost::system::error_code ec;
    while (request.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
        if (ec) return;
        request.append(buf, n);
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nbackend page";
    boost::asio::write(socket, boost::asio::buffer(reply), ec);
}

class ACMECertificates : public ::testing::Test {
  protected:
    ACMECertificates() : lbPort_(FreePort()), backend_(&Answer) {}

    void StartPebble(PebbleOptions options) {
        options.tlsPort = lbPort_;
        pebble_ = std::make_unique<PebbleServer>(options);
        std::ofstream(work_.path() + "/root.pem") << pebble_->RootPEM();
    }

    void StartServer() {
        ProcessOptions options;
        options.workDir = work_.path();
        options.env["QUORVANE_ACME_DIRECTORY"] = pebble_->DirectoryURL();
        options.env["QUORVANE_ACME_CA_BUNDLE"] = pebble_->CABundle();
        options.env["QUORVANE_ACME_EMAIL"] = "ops@quorvane.test";
        server_ = std::make_unique<RunningServer>(db_, options);
    }

    void CreateBalancer(const std::string& domains) { CreateBalancer(domains, lbPort_); }
    void CreateBalancer(const std::string& domains, uint16_t port) {
        boost::json::array backends;
        backends.push_back({{"name", "b"}, {"address", "127.0.0.1"}, {"port", backend_.port()}});
        boost::json::object lb{{"name", "web"},
                               {"protocol", "http"},
                               {"listen_ip", "127.0.0.1"},
                               {"listen_port", port},
                               {"ssl_enabled", true},
                               {"acme_enabled", true},
                               {"acme_domains", domains},
                               {"http3_enabled", http3_},
                               {"backend_group", {{"name", "g"}, {"backends", backends}}}};
        auto reply = server_->call("POST", "/api/v1/load-balancers", boost::json::serialize(lb));
        ASSERT_EQ(reply.status, 201) << reply.body;
    }

    // "acme_status" and "acme_error" of the one load balancer.
    std::pair<std::string, std::string> Status() {
        const boost::json::value list = ParseJSON(server_->call("GET", "/api/v1/load-balancers"));
        if (!list.is_array() || list.as_array().empty()) return {};
        const auto& lb = list.as_array().front().as_object();
        return {std::string(lb.at("acme_status").as_string()),
                std::string(lb.at("acme_error").as_string())};
    }

    // Waits while the status is "issuing" (or no instance runs yet); the final pair.
    std::pair<std::string, std::string> SettledStatus() {
        std::pair<std::string, std::string> status;
        WaitUntil(
            [&] {
                status = Status();
                return status.first == "ok" || status.first == "error";
            },
            std::chrono::seconds(120));
        return status;
    }

    std::string Logs() {
        const boost::json::value entries = ParseJSON(server_->call("GET", "/api/v1/logs"));
        std::string out;
        for (const auto& e : entries.as_array()) {
            out += std::string(e.at("level").as_string()) + " " +
                   std::string(e.at("message").as_string()) + "\n";
        }
        return out;
    }

    // curl for https://<name>:<port>/ with the name resolved to 127.0.0.1, trusting only
    // pebble's root.
    CommandResult Fetch(const std::string& name) {
        const std::string port = std::to_string(lbPort_);
        return RunCommand("curl -sS --max-time 20 --cacert " + work_.path() + "/root.pem" +
                          " --resolve " + name + ":" + port + ":127.0.0.1 https://" + name + ":" +
                          port + "/");
    }

    // Whether gtlsclient gets the page over HTTP/3 for `name`. It does not verify the
    // certificate, but the handshake fails for a name that has none. It sends the host it
    // connects to as the server name, so the name resolves to 127.0.0.1 through a hosts file
    // of its own (in a private mount namespace).
    bool FetchH3(const std::string& name) {
        const std::string port = std::to_string(lbPort_), hosts = work_.path() + "/hosts";
        std::ofstream(hosts) << "127.0.0.1 " << name << "\n";
        auto r = RunCommand("timeout 60 unshare -rm sh -c 'mount --bind " + hosts +
                            " /etc/hosts && exec gtlsclient --no-quic-dump --no-http-dump "
                            "--timeout=5s --exit-on-all-streams-close " +
                            name + " " + port + " https://" + name + ":" + port +
                            "/' 2>&1 | grep -c ':status: 200'");
        return std::atoi(r.output.c_str()) == 1;
    }

    // The serial number of the certificate served for `name`, or empty when the handshake
    // fails.
    std::string Serial(const std::string& name) { return Serial(name, lbPort_); }
    std::string Serial(const std::string& name, uint16_t port) {
        auto r = RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                            (name.empty() ? " -noservername" : " -servername " + name) +
                            " </dev/null 2>/dev/null | openssl x509 -noout -serial");
        return r.exitStatus == 0 ? r.output : "";
    }

    TempDir work_;  // the server's working directory, kept across restarts
    uint16_t lbPort_;
    bool http3_ = false;  // for the load balancers created from here on
    TCPPeer backend_;
    Database db_{Store::SQLite};
    std::unique_ptr<PebbleServer> pebble_;
    std::unique_ptr<RunningServer> server_;
};

TEST_F(ACMECertificates, TwoNamesAreIssuedAndServedAgainAfterARestartWithoutTheAuthority) {
    PebbleOptions options;
    options.nonceRejectPercent = 5;  // pebble's own default
    StartPebble(options);
    StartServer();
    http3_ = true;
    CreateBalancer(" a.quorvane.test , ,b.quorvane.test");
    http3_ = false;
    EXPECT_EQ(SettledStatus(), std::make_pair(std::string("ok"), std::string())) << Logs();
    EXPECT_NE(Logs().find("INFO ACME certificate successfully issued for domains: "
                          "[a.quorvane.test b.quorvane.test]"),
              std::string::npos)
        << Logs();
    for (const char* name : {"a.quorvane.test", "b.quorvane.test"}) {
        auto page = Fetch(name);
        EXPECT_EQ(page.exitStatus, 0) << name << ": " << page.output;
        EXPECT_EQ(page.output, "backend page");
    }
    // A name without a certificate, and no name at all, fail the handshake.
    EXPECT_EQ(Serial("c.quorvane.test"), "");
    EXPECT_EQ(Serial(""), "");
    EXPECT_NE(Fetch("c.quorvane.test").exitStatus, 0);
    // HTTP/3 asks the same cache in each handshake.
    EXPECT_TRUE(WaitUntil([&] { return FetchH3("b.quorvane.test"); })) << Logs();
    EXPECT_FALSE(FetchH3("c.quorvane.test"));
    EXPECT_EQ(Logs().find("Failed to start LB"), std::string::npos) << Logs();

    // Another load balancer with ACME on but no names of its own starts no issuance and
    // serves what the process-wide cache holds.
    const uint16_t otherPort = FreePort();
    CreateBalancer(" , ", otherPort);
    ASSERT_TRUE(WaitUntil([&] { return Serial("a.quorvane.test", otherPort) != ""; })) << Logs();
    // The reload restarted the first one too: it finds its names in the cache.
    EXPECT_EQ(SettledStatus().first, "ok");
    EXPECT_TRUE(WaitUntil(
        [&] { return Serial("a.quorvane.test", otherPort) == Serial("a.quorvane.test"); }));
    EXPECT_EQ(Serial("c.quorvane.test", otherPort), "");

    // Private keys are the owner's alone.
    int keys = 0;
    for (const auto& e : fs::recursive_directory_iterator(work_.path() + "/certs/acme")) {
        if (e.path().extension() != ".key") continue;
        ++keys;
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    }
    EXPECT_EQ(keys, 3);  // the account and the two certificates

    // Restart with the authority gone: the stored certificates are served as they were.
    const std::string before = Serial("a.quorvane.test");
    server_.reset();
    pebble_->Stop();
    StartServer();  // pointed at the stopped pebble
    EXPECT_EQ(SettledStatus().first, "ok") << Logs();
    EXPECT_EQ(Serial("a.quorvane.test"), before);
    EXPECT_EQ(Fetch("b.quorvane.test").output, "backend page");
}

TEST_F(ACMECertificates, ARefusedNameIsReportedInTheAuthoritysWordsAndStopsTheList) {
    PebbleOptions options;
    options.blocklist = {"blocked.quorvane.test"};
    StartPebble(options);
    StartServer();
    CreateBalancer("first.quorvane.test,blocked.quorvane.test,after.quorvane.test");
    const auto [status, error] = SettledStatus();
    EXPECT_EQ(status, "error");
    // Pebble's problem type and detail, word for word.
    EXPECT_EQ(error,
              "ordering a certificate for blocked.quorvane.test: "
              "urn:ietf:params:acme:error:rejectedIdentifier: Order included an identifier for "
              "which issuance is forbidden by policy: \"blocked.quorvane.test\"");
    EXPECT_NE(Logs().find("ERROR Failed to manage ACME domains for web: " + error),
              std::string::npos)
        << Logs();
    EXPECT_EQ(Fetch("first.quorvane.test").output, "backend page");
    EXPECT_EQ(Serial("after.quorvane.test"), "");
}

TEST_F(ACMECertificates, AShortLivedCertificateIsRenewedWithoutARestart) {
    PebbleOptions options;
    options.validitySeconds = 30;
    StartPebble(options);
    StartServer();
    CreateBalancer("renew.quorvane.test");
    ASSERT_EQ(SettledStatus().first, "ok") << Logs();
    const std::string first = Serial("renew.quorvane.test");
    ASSERT_NE(first, "");
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::string now = Serial("renew.quorvane.test");
            return !now.empty() && now != first;
        },
        std::chrono::seconds(90)))
        << Logs();
    EXPECT_NE(Logs().find("INFO ACME certificate renewed for renew.quorvane.test"),
              std::string::npos);
    EXPECT_EQ(Fetch("renew.quorvane.test").output, "backend page");
}

}  // namespace
}  // namespace quorvane::testing::e2e
