// Configuration through the API on both databases: load balancers, settings, backends,
// the overview and the connection test; every load balancer write reloads the listeners.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/e2e/api_e2e.hpp"

namespace quorvane::testing::e2e {
namespace {

bool PortAccepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// A reload runs in the background and tells no client when it is done; its effect (a
// listener opened or closed) is looked for every few milliseconds, within a bound.
bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

std::string LoadBalancerBody(const std::string& idPart, const std::string& name, uint16_t port,
                             const std::string& backends) {
    return "{" + idPart + R"("name":")" + name +
           R"(","protocol":"tcp","listen_ip":"127.0.0.1","listen_port":)" + std::to_string(port) +
           R"(,"algorithm":"round_robin","key_data":"-----BEGIN PRIVATE KEY-----",)"
           R"("backend_group":{"name":"pool","backends":)" +
           backends + "}}";
}

const std::string kTwoBackends =
    R"([{"name":"a","address":"127.0.0.1","port":9001,"weight":0,"enabled":false},)"
    R"({"name":"b","address":"127.0.0.1","port":9002,"weight":3,"enabled":true}])";

class ConfigTest : public ::testing::TestWithParam<Store> {
  protected:
    ConfigTest() : db(GetParam()), server(db) {}

    std::string sql(const std::string& query) {
        CommandResult r = db.SQL(server.process->workDir(), query);
        EXPECT_EQ(r.exitStatus, 0) << r.output;
        return r.output;
    }
    // Makes every insert of a backend row fail with a known message.
    void freezeBackendRows() {
        if (db.store() == Store::SQLite) {
            sql("CREATE TRIGGER refuse BEFORE INSERT ON backend_servers "
                "BEGIN SELECT RAISE(ABORT, 'backend rows are frozen'); END;");
        } else {
            sql("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                "'backend rows are frozen'; END $$ LANGUAGE plpgsql; CREATE TRIGGER refuse "
                "BEFORE INSERT ON backend_servers FOR EACH ROW EXECUTE FUNCTION refuse();");
        }
    }

    Database db;
    RunningServer server;
};

TEST_P(ConfigTest, CreateListUpdateDeleteReloadTheListeners) {
    EXPECT_EQ(server.call("GET", "/api/v1/load-balancers").body, "[]\n");
    const uint16_t first = FreePort();
    HttpReply created = server.call("POST", "/api/v1/load-balancers",
                                    LoadBalancerBody("", "web", first, kTwoBackends));
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.body, "");
    EXPECT_TRUE(Eventually([&] { return PortAccepts(first); }));

    HttpReply listed = server.call("GET", "/api/v1/load-balancers");
    ASSERT_EQ(listed.status, 200);
    const boost::json::value lbs = ParseJSON(listed);
    ASSERT_EQ(lbs.as_array().size(), 1u);
    const auto& lb = lbs.as_array()[0].as_object();
    EXPECT_EQ(lb.at("key_data"), "********");
    EXPECT_EQ(lb.at("proxy_protocol_version"), 2);
    EXPECT_EQ(lb.at("metrics").as_object().at("total_requests"), 0);
    const auto& backends = lb.at("backend_group").at("backends").as_array();
    ASSERT_EQ(backends.size(), 2u);
    EXPECT_EQ(backends[0].at("weight"), 1);
    EXPECT_EQ(backends[0].at("enabled"), true);
    EXPECT_EQ(backends[0].at("status"), "UP");
    EXPECT_EQ(sql("SELECT key_data FROM load_balancers"), "-----BEGIN PRIVATE KEY-----\n");

    const uint16_t second = FreePort();
    std::string update = LoadBalancerBody(R"("id":1,)", "web2", second,
                                          R"([{"name":"c","address":"127.0.0.1","port":9003}])");
    update.replace(update.find("-----BEGIN PRIVATE KEY-----"), 27, "********");
    HttpReply updated = server.call("POST", "/api/v1/load-balancers/update", update);
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_TRUE(Eventually([&] { return PortAccepts(second) && !PortAccepts(first); }));
    EXPECT_EQ(sql("SELECT name, key_data FROM load_balancers"),
              "web2|-----BEGIN PRIVATE KEY-----\n");
    EXPECT_EQ(sql("SELECT id, name FROM backend_servers ORDER BY id"), "3|c\n");

    HttpReply deleted = server.call("DELETE", "/api/v1/load-balancers/delete?id=1");
    ASSERT_EQ(deleted.status, 200);
    EXPECT_TRUE(Eventually([&] { return !PortAccepts(second); }));
    EXPECT_EQ(server.call("GET", "/api/v1/load-balancers").body, "[]\n");
    const boost::json::value left = ParseJSON(server.call("GET", "/api/v1/backends"));
    ASSERT_EQ(left.as_array().size(), 1u);
    EXPECT_EQ(left.as_array()[0].at("status"), "");
    EXPECT_EQ(sql("SELECT count(*) FROM load_balancers WHERE deleted_at IS NOT NULL"), "1\n");
}

TEST_P(ConfigTest, FailedUpdateStoresNothing) {
    ASSERT_EQ(server
                  .call("POST", "/api/v1/load-balancers",
                        LoadBalancerBody("", "web", FreePort(), kTwoBackends))
                  .status,
              201);
    freezeBackendRows();
    HttpReply r = server.call("POST", "/api/v1/load-balancers/update",
                              LoadBalancerBody(R"("id":1,)", "changed", FreePort(),
                                               R"([{"name":"x","address":"127.0.0.1","port":1}])"));
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("backend rows are frozen"), std::string::npos) << r.body;
    EXPECT_EQ(sql("SELECT name FROM load_balancers"), "web\n");
    EXPECT_EQ(sql("SELECT name FROM backend_servers ORDER BY id"), "a\nb\n");
}

TEST_P(ConfigTest, UnreadableBodiesAndUnknownIdentifiers) {
    for (const char* body : {"", "{", R"({"listen_port":"80"})", R"({"backend_group":[]})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(server.call("POST", "/api/v1/load-balancers", body).status, 400);
        EXPECT_EQ(server.call("POST", "/api/v1/load-balancers/update", body).status, 400);
    }
    EXPECT_EQ(sql("SELECT count(*) FROM load_balancers"), "0\n");
    HttpReply missing = server.call("POST", "/api/v1/load-balancers/update", R"({"id":7})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Load balancer not found\n");
    EXPECT_EQ(server.call("GET", "/api/v1/load-balancers/delete").body, "Missing id\n");
    EXPECT_EQ(server.call("GET", "/api/v1/load-balancers/delete?id=1;DROP%20TABLE%20users").status,
              200);
    EXPECT_EQ(sql("SELECT count(*) FROM users"), "1\n");
}

TEST_P(ConfigTest, SettingsAreCreatedOnceAndTheTokenIsMasked) {
    EXPECT_EQ(
        server.call("GET", "/api/v1/settings").body,
        R"({"id":0,"telegram_bot_token":"","telegram_chat_id":"","notifications_enabled":false})"
        "\n");
    ASSERT_EQ(server
                  .call("POST", "/api/v1/settings/update",
                        R"({"telegram_bot_token":"123:abc","telegram_chat_id":"42",)"
                        R"("notifications_enabled":true})")
                  .status,
              200);
    EXPECT_EQ(server.call("GET", "/api/v1/settings").body,
              R"({"id":1,"telegram_bot_token":"********","telegram_chat_id":"42",)"
              R"("notifications_enabled":true})"
              "\n");
    ASSERT_EQ(server
                  .call("GET", "/api/v1/settings/update",
                        R"({"telegram_bot_token":"********","notifications_enabled":true})")
                  .status,
              200);
    const std::string stored = db.store() == Store::SQLite ? "1|123:abc||1\n" : "1|123:abc||t\n";
    EXPECT_EQ(sql("SELECT id, telegram_bot_token, telegram_chat_id, notifications_enabled "
                  "FROM settings"),
              stored);
    EXPECT_EQ(server.call("POST", "/api/v1/settings/update", R"({"telegram_bot_token":7})").status,
              400);
    EXPECT_EQ(sql("SELECT count(*) FROM settings"), "1\n");
}

TEST_P(ConfigTest, OverviewCountsStoredBackends) {
    HttpReply empty = server.call("GET", "/api/v1/metrics/overview");
    EXPECT_EQ(ParseJSON(empty).at("total_backends"), 0);
    ASSERT_EQ(server
                  .call("POST", "/api/v1/load-balancers",
                        LoadBalancerBody("", "web", FreePort(), kTwoBackends))
                  .status,
              201);
    const boost::json::value overview = ParseJSON(server.call("GET", "/api/v1/metrics/overview"));
    EXPECT_EQ(overview.at("total_backends"), 2);
    EXPECT_EQ(overview.at("healthy_backends"), 2);
    EXPECT_EQ(overview.at("total_requests"), 0);
}

TEST_P(ConfigTest, ConnectionTestReportsOverHTTP) {
    const std::string body = R"({"address":"127.0.0.1","port":)" + std::to_string(server.port()) +
                             R"(,"tls_enabled":false})";
    HttpReply r = server.call("POST", "/api/v1/tools/test-connection", body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    const boost::json::value report = ParseJSON(r);
    EXPECT_EQ(report.at("success"), true);
    EXPECT_TRUE(report.at("logs").as_string().ends_with("✅ Configuration complete (HTTP only).\n"));
    EXPECT_EQ(server.call("GET", "/api/v1/tools/test-connection").status, 405);
}

TEST_P(ConfigTest, TrafficOfAnHTTPLoadBalancerShowsInListAndMetrics) {
    const uint16_t port = FreePort();
    std::string body = LoadBalancerBody(
        "", "web", port, R"([{"address":"127.0.0.1","port":)" + std::to_string(FreePort()) + "}]");
    body.replace(body.find(R"("tcp")"), 5, R"("http")");
    ASSERT_EQ(server.call("POST", "/api/v1/load-balancers", body).status, 201);
    ASSERT_TRUE(Eventually([&] { return PortAccepts(port); }));
    EXPECT_EQ(HttpRequest(port, "GET", "/").status, 502);  // the backend is not listening

    const boost::json::value lbs = ParseJSON(server.call("GET", "/api/v1/load-balancers"));
    const auto& metrics = lbs.as_array()[0].at("metrics");
    EXPECT_EQ(metrics.at("total_requests"), 1);
    EXPECT_EQ(metrics.at("error_rate_percent"), 100);
    HttpReply exposition = HttpRequest(server.port(), "GET", "/metrics");
    EXPECT_NE(exposition.body.find(R"(quorvane_requests_total{lb_id="1"} 1)"), std::string::npos)
        << exposition.body;
    auto check = RunCommand("curl -s http://127.0.0.1:" + std::to_string(server.port()) +
                            "/metrics | promtool check metrics");
    EXPECT_EQ(check.exitStatus, 0) << check.output;
}

INSTANTIATE_TEST_SUITE_P(Stores, ConfigTest, ::testing::Values(Store::SQLite, Store::PostgreSQL),
                         StoreName);

}  // namespace
}  // namespace quorvane::testing::e2e
