// TCP and UDP load balancers configured through the API, and health checks that take a
// backend out of rotation and back, with the Telegram alert posted to a fake Bot API.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>
#include <vector>

#include "tests/e2e/api_e2e.hpp"
#include "tests/support/loopback_peers.hpp"

namespace quorvane::testing::e2e {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

const std::string kUp = "UP \xF0\x9F\x9F\xA2";
const std::string kDown = "DOWN \xF0\x9F\x94\xB4";

// Builds one element of the "backends" array. With `checked` left false, health checking is
// switched off for that backend. The name is pasted in unescaped, so it must not contain quotes or
// backslashes.
std::string backendJSON(const std::string& name, uint16_t port, bool checked = false) {
    return R"({"name":")" + name + R"(","address":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"enabled":true,"hc_enabled":)" + (checked ? "true" : "false") +
           R"(,"hc_protocol":"tcp","hc_timeout":1})";
}

// `extra` is spliced in right after the port number, so it must be empty or begin with a comma,
// like `,"proxy_protocol_enabled":true`. The backend group takes the load balancer's own name.
std::string loadBalancerJSON(const std::string& name, const std::string& protocol, uint16_t port,
                             const std::vector<std::string>& backends,
                             const std::string& extra = "") {
    std::string list;
    // The comma goes before every element except the first: x and y become `x,y`, and no backends
    // leave an empty array.
    for (const std::string& b : backends) list += (list.empty() ? "" : ",") + b;
    return R"({"name":")" + name + R"(","protocol":")" + protocol +
           R"(","listen_ip":"127.0.0.1","listen_port":)" + std::to_string(port) + extra +
           R"(,"backend_group":{"name":")" + name + R"(","backends":[)" + list + "]}}";
}

// Each test gets its own database, fake Bot API and server, so records, log entries and recorded
// posts start afresh, and the tests can look entries up by name or message alone.
class TrafficTest : public ::testing::TestWithParam<Store> {
  protected:
    TrafficTest()
        : db(GetParam()),
          botAPI([](const SeenRequest&) {
              return HTTPPeer::Answer{200, "", R"({"ok":true})", false};
          }),
          server(db, options()) {}

    // Runs inside the constructor's initializer list, before `server` exists, so it may use only
    // members declared above `server`.
    ProcessOptions options() {
        ProcessOptions o;
        o.env["QUORVANE_TELEGRAM_API"] = "http://127.0.0.1:" + std::to_string(botAPI.port());
        return o;
    }

    // ASSERT needs a function returning void, and its failure leaves only this helper; the calling
    // test carries on.
    void create(const std::string& body) {
        HttpReply created = server.call("POST", "/api/v1/load-balancers", body);
        ASSERT_EQ(created.status, 201) << created.body;
    }

    // Both level and message must match in full; a message that merely contains the text doesn't
    // count.
    bool logged(const std::string& level, const std::string& message) {
        const boost::json::value logs = ParseJSON(server.call("GET", "/api/v1/logs"));
        for (const auto& entry : logs.as_array()) {
            if (entry.at("level") == level.c_str() && entry.at("message") == message.c_str()) {
                return true;
            }
        }
        return false;
    }

    // The "status" the load balancer list shows for the backend named `name`.
    std::string statusOf(const std::string& name) {
        const boost::json::value lbs = ParseJSON(server.call("GET", "/api/v1/load-balancers"));
        for (const auto& lb : lbs.as_array()) {
            for (const auto& b : lb.at("backend_group").at("backends").as_array()) {
                if (b.at("name") == name.c_str()) return std::string(b.at("status").as_string());
            }
        }
        // An unlisted backend gives an empty string, which equals neither "UP" nor "DOWN", so a
        // caller that polls just tries again.
        return "";
    }

    // The order matters: `server` is built from `db` and from the port of `botAPI`, so it comes
    // last, and it is destroyed first, while both still exist.
    Database db;
    HTTPPeer botAPI;
    RunningServer server;
};

TEST_P(TrafficTest, TCPRelayAnnouncesTheClientWithAPROXYHeader) {
    EchoBackend echo("E");
    const uint16_t port = FreePort();
    create(loadBalancerJSON("tcp-proxy", "tcp", port, {backendJSON("e", echo.port())},
                            R"(,"proxy_protocol_enabled":true,"proxy_protocol_version":1)"));
    const std::string listening =
        "TCP LoadBalancer tcp-proxy listening on 127.0.0.1:" + std::to_string(port);
    // Waiting on the log rather than probing the port keeps the test's own client the first
    // connection made to the load balancer.
    ASSERT_TRUE(WaitUntil([&] { return logged("INFO", listening); }));

    asio::io_context io;
    tcp::socket client(io);
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    const uint16_t clientPort = client.local_endpoint().port();
    WriteAll(client, "hello");
    // Closes only the sending side: the end of input can travel on while the reply is still read
    // below.
    client.shutdown(tcp::socket::shutdown_send);
    const std::string reply = ReadToEnd(client);
    const std::string header = "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(clientPort) +
                               " " + std::to_string(port) + "\r\n";
    EXPECT_EQ(reply, "E\n" + header + "hello");
    ASSERT_TRUE(echo.WaitForConnections(1));
    EXPECT_EQ(echo.received().back(), header + "hello");
}

TEST_P(TrafficTest, UDPDatagramsReachTheBackend) {
    UDPBackend backend;
    const uint16_t port = FreeUDPPort();
    create(loadBalancerJSON("udp-one", "udp", port, {backendJSON("u", backend.port())}));
    // The datagram is sent once and UDP reports no refused connection, so sending before the
    // socket is bound would just lose it.
    ASSERT_TRUE(WaitUntil([&] {
        return logged("INFO",
                      "UDP LoadBalancer udp-one listening on 127.0.0.1:" + std::to_string(port));
    }));
    asio::io_context io;
    udp::socket client(io, udp::endpoint(udp::v4(), 0));
    client.send_to(asio::buffer(std::string("datagram")),
                   {asio::ip::make_address("127.0.0.1"), port});
    UDPBackend::Datagram got;
    ASSERT_TRUE(backend.Next(got));
    EXPECT_EQ(got.payload, "datagram");
}

TEST_P(TrafficTest, FailedBackendLeavesRotationAndReturns) {
    // The alert settings must be in place before the load balancer exists, or the first DOWN could
    // pass without a post.
    ASSERT_EQ(server
                  .call("POST", "/api/v1/settings/update",
                        R"({"telegram_bot_token":"123:tok","telegram_chat_id":"-42",)"
                        R"("notifications_enabled":true})")
                  .status,
              200);
    EchoBackend live("B");
    // Nothing listens on this port until `revived` takes it over further down, so probes of
    // "flaky" fail at first.
    const uint16_t deadPort = FreePort();
    const uint16_t port = FreePort();
    create(loadBalancerJSON(
        "tcp-health", "tcp", port,
        {backendJSON("flaky", deadPort, true), backendJSON("steady", live.port())}));
    const std::string target = "127.0.0.1:" + std::to_string(deadPort);

    // The first cycle comes five seconds after start; a failed probe counts at once.
    ASSERT_TRUE(WaitUntil([&] { return statusOf("flaky") == "DOWN"; }));
    // Read once without polling: the warning must already be in the log when the status shows
    // DOWN.
    EXPECT_TRUE(logged("WARN", "HealthCheck FAILED for flaky (" + target + ")"));
    EXPECT_EQ(statusOf("steady"), "UP");
    // The rotation changes once the change callback has run, a moment after the state.
    EXPECT_TRUE(WaitUntil([&] {
        // One greeting could come from "steady" by the luck of its turn, so four in a row must be
        // "B"; any other answer fails this attempt and the poll starts over.
        for (int i = 0; i < 4; ++i) {
            if (GreetingAt(port) != "B") return false;
        }
        return true;
    }));

    // Binding the same port brings "flaky" back without touching its record, and the different
    // greeting tells it apart from "steady".
    EchoBackend revived("A", deadPort);
    ASSERT_TRUE(WaitUntil([&] { return statusOf("flaky") == "UP"; }));
    EXPECT_TRUE(logged("INFO", "HealthCheck OK for flaky (" + target + ")"));
    // A single "A" is enough here, since only the revived backend sends it.
    ASSERT_TRUE(WaitUntil([&] { return GreetingAt(port) == "A"; }));

    // Both posts are indexed below, so the test has to stop here if fewer than two arrive.
    ASSERT_TRUE(botAPI.WaitForRequests(2));
    const auto posts = botAPI.requests();
    EXPECT_EQ(posts[0].target, "/bot123:tok/sendMessage");
    EXPECT_EQ(posts[0].body,
              R"({"chat_id":"-42","parse_mode":"Markdown","text":"Backend **flaky** ()" + target +
                  ") is now " + kDown + R"("})");
    EXPECT_EQ(posts[1].body,
              R"({"chat_id":"-42","parse_mode":"Markdown","text":"Backend **flaky** ()" + target +
                  ") is now " + kUp + R"("})");
}

// Every test above runs once per store, so the expectations must hold for both.
INSTANTIATE_TEST_SUITE_P(Stores, TrafficTest, ::testing::Values(Store::SQLite, Store::PostgreSQL),
                         StoreName);

}  // namespace
}  // namespace quorvane::testing::e2e
