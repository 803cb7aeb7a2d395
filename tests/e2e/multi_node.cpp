// Several nodes on one PostgreSQL, reached through the server's unix socket, each node in a
// network namespace of its own with its own backends on the ports the shared record names:
// a write through one node changes what the others serve, the end of a node leaves the
// others serving, and a database restart leaves every node serving and following writes.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/loopback_peers.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/postgres_server.hpp"
#include "tests/support/quorvane_process.hpp"

namespace quorvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One node: its namespace, a backend greeting "<label>-first" and one greeting
// "<label>-second" on ports every node's record names, and the server.
class Node {
  public:
    Node(const std::string& label, const std::string& dsn, uint16_t firstPort, uint16_t secondPort)
        : label(label), ns_(label) {
        ns_.Run([&] {
            first_ = std::make_unique<EchoBackend>(label + "-first", firstPort);
            second_ = std::make_unique<EchoBackend>(label + "-second", secondPort);
        });
        ProcessOptions options;
        options.netns = ns_.name();
        options.waitForAPI = false;
        options.env["DB_DSN"] = dsn;
        process = std::make_unique<QuorvaneProcess>(std::move(options));
    }

    // The first line a client connecting to `port` in this node's namespace gets.
    std::string Greeting(uint16_t port) const {
        std::string greeting;
        ns_.Run([&] { greeting = GreetingAt(port); });
        return greeting;
    }

    HttpReply Call(std::string_view method, std::string_view target, std::string_view body) {
        HttpReply reply;
        ns_.Run([&] {
            if (token_.empty())
                token_ = Login(process->apiPort(), "admin", kTestAdminPassword).value_or("");
            reply = HttpRequest(process->apiPort(), method, target, body, Bearer(token_));
        });
        return reply;
    }

    // The node's log entries, for failure messages.
    std::string Logs() { return Call("GET", "/api/v1/logs", "").body; }

    const std::string label;
    std::unique_ptr<QuorvaneProcess> process;

  private:
    NetworkNamespace ns_;
    std::unique_ptr<EchoBackend> first_;
    std::unique_ptr<EchoBackend> second_;
    std::string token_;
};

class MultiNodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = NetworkNamespace::Unavailable(); !why.empty()) {
            GTEST_SKIP() << "multi-node test skipped: " << why;
        }
        auto& server = test::PostgresServer::Shared();
        dsn_ = server.CreateDatabase();
        dsn_.replace(dsn_.find("host=127.0.0.1"), 14, "host=" + server.socketDir());
    }

    // Starts every node at once on the still empty database.
    std::vector<std::unique_ptr<Node>> startNodes(const std::vector<std::string>& labels) {
        std::vector<std::unique_ptr<Node>> nodes;
        for (const std::string& label : labels) {
            nodes.push_back(std::make_unique<Node>(label, dsn_, firstPort, secondPort));
        }
        for (auto& node : nodes) {
            EXPECT_TRUE(node->process->AwaitAPI()) << node->process->Stderr();
        }
        return nodes;
    }

    std::string record(uint16_t backendPort, const std::string& id = "") const {
        return "{" + id + R"("name":"shared","protocol":"tcp","listen_ip":"127.0.0.1",)" +
               R"("listen_port":)" + std::to_string(listenPort) +
               R"(,"backend_group":{"name":"shared","backends":[{"name":"b",)" +
               R"("address":"127.0.0.1","port":)" + std::to_string(backendPort) + "}]}}";
    }

    // Creates the load balancer through `node`, or updates it.
    void write(Node& node, uint16_t backendPort, bool update) {
        HttpReply reply = update ? node.Call("POST", "/api/v1/load-balancers/update",
                                             record(backendPort, R"("id":1,)"))
                                 : node.Call("POST", "/api/v1/load-balancers", record(backendPort));
        ASSERT_EQ(reply.status, update ? 200 : 201) << reply.body << reply.error << "\n"
                                                    << node.process->Stderr();
    }

    static bool serves(const Node& node, uint16_t port, const std::string& greeting) {
        return WaitUntil([&] { return node.Greeting(port) == greeting; }, std::chrono::seconds(30));
    }

    const uint16_t listenPort = FreePort();
    const uint16_t firstPort = FreePort();
    const uint16_t secondPort = FreePort();

  private:
    std::string dsn_;
};

TEST_F(MultiNodeTest, AWriteThroughOneNodeChangesEveryNodeAndOutlivesTheWriter) {
    auto nodes = startNodes({"a", "b", "c"});
    Node& a = *nodes[0];
    Node& b = *nodes[1];
    Node& c = *nodes[2];
    write(a, firstPort, false);
    for (auto& node : nodes) EXPECT_TRUE(serves(*node, listenPort, node->label + "-first"));

    const auto written = Clock::now();
    write(a, secondPort, true);
    ASSERT_TRUE(serves(b, listenPort, "b-second"));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - written).count();
    std::cout << "write on node a to node b serving it: " << ms << " ms\n";
    RecordProperty("write_to_other_node_ms", std::to_string(ms));
    EXPECT_TRUE(serves(c, listenPort, "c-second"));

    a.process->Stop();
    EXPECT_EQ(b.Greeting(listenPort), "b-second");
    EXPECT_EQ(c.Greeting(listenPort), "c-second");
    write(b, firstPort, true);
    EXPECT_TRUE(serves(c, listenPort, "c-first"));
    EXPECT_TRUE(serves(b, listenPort, "b-first"));
}

TEST_F(MultiNodeTest, ADatabaseRestartLeavesEveryNodeServingAndFollowingWrites) {
    auto nodes = startNodes({"a", "b"});
    Node& a = *nodes[0];
    Node& b = *nodes[1];
    write(a, firstPort, false);
    for (auto& node : nodes) ASSERT_TRUE(serves(*node, listenPort, node->label + "-first"));

    auto& server = test::PostgresServer::Shared();
    server.Stop();
    for (int i = 0; i < 3; ++i) {
        for (auto& node : nodes) EXPECT_EQ(node->Greeting(listenPort), node->label + "-first");
    }
    server.Resume();

    // The writer's pooled sessions reconnect on their next use.
    ASSERT_TRUE(WaitUntil([&] {
        return a.Call("POST", "/api/v1/load-balancers/update", record(secondPort, R"("id":1,)"))
                   .status == 200;
    }));
    EXPECT_TRUE(serves(b, listenPort, "b-second"));
    EXPECT_TRUE(serves(a, listenPort, "a-second"));
}

}  // namespace
}  // namespace quorvane::testing
