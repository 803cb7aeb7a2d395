// startHTTP driven through a LoadBalancerInstance built from a record, as the engine starts
// it: the server chosen by SSLEnabled, the "listening" entry before the bind, the bind error
// as the result, the closed-server result after Stop, and the director's choice of backend.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/engine/instance.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback_peers.hpp"
#include "tests/support/quorvane_process.hpp"
#include "tests/unit/engine/start_result.hpp"
#include "tests/unit/http_frontend/frontend_support.hpp"

namespace quorvane::frontendtest {
namespace {

using quorvane::testing::FreePort;
using quorvane::testing::WaitUntil;

// Started as the engine starts it.
class Running {
  public:
    // The members are initialised in declaration order, so instance must stay declared before
    // result_, whose initialiser dereferences it.
    explicit Running(models::LoadBalancer record)
        : instance(engine::NewLoadBalancerInstance(std::move(record), nullptr, nullptr)),
          result_(testing::StartResult(*instance)) {}
    // This also runs after an explicit Stop, so the instance has to accept being stopped twice.
    ~Running() { instance->Stop(); }
    Status Stop() {
        instance->Stop();
        // get() uses up the future, so only one call to Stop or Wait may be made on each object.
        return result_.get();
    }
    // Does not stop the server, so it returns only if the start ends by itself, as on a bind
    // failure.
    Status Wait() { return result_.get(); }

    std::shared_ptr<engine::LoadBalancerInstance> instance;

  private:
    std::future<Status> result_;
};

bool Serving(uint16_t port) {
    // Any HTTP status counts as serving, including the 502 that a record without backends gives.
    return testing::HttpRequest(port, "GET", "/").status != 0;
}

TEST(StartHTTP, ServesPlainHTTPUntilStoppedAndEndsWithServerClosed) {
    const uint16_t port = FreePort();
    const std::size_t mark = LogMark();
    Running lb(Record("plain", port));
    ASSERT_TRUE(WaitUntil([&] { return Serving(port); }));
    EXPECT_EQ(LoggedSince(mark, "INFO",
                          "HTTP LoadBalancer plain listening on 127.0.0.1:" + std::to_string(port))
                  .size(),
              1u);
    Status result = lb.Stop();
    // A Status that tests false carries an error, so even an orderly stop ends in one.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "http: Server closed");
    EXPECT_FALSE(Serving(port));
}

TEST(StartHTTP, ABindFailureFollowsTheListeningEntryAndIsTheResult) {
    const uint16_t port = FreePort();
    Running first(Record("first", port));
    // The first server must hold the port before the second starts; otherwise either of them could
    // win the bind.
    ASSERT_TRUE(WaitUntil([&] { return Serving(port); }));
    const std::size_t mark = LogMark();
    Running second(Record("second", port));
    Status result = second.Wait();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("bind"), std::string::npos) << result.error().message;
    EXPECT_EQ(LoggedSince(mark, "INFO", "HTTP LoadBalancer second listening on").size(), 1u);
}

TEST(StartHTTP, SSLEnabledAloneDecidesOnHTTPS) {
    struct Case {
        const char* protocol;
        bool ssl;
        const char* entry;
    };
    // Protocol and SSLEnabled disagree in the first two cases, so the entry shows which of them
    // decides.
    const std::vector<Case> cases = {
        {"https", false, "HTTP LoadBalancer"},
        {"http", true, "HTTPS LoadBalancer"},
        {"", true, "HTTPS LoadBalancer"},
    };
    for (const auto& c : cases) {
        const uint16_t port = FreePort();
        models::LoadBalancer record = Record("ssl", port);
        record.Protocol = c.protocol;
        record.SSLEnabled = c.ssl;
        const std::size_t mark = LogMark();
        Running lb(record);
        // The prefix is matched from the start of the message, so "HTTP LoadBalancer" does not
        // match an "HTTPS LoadBalancer" entry: the fifth character is a space in one and an S in
        // the other.
        EXPECT_TRUE(WaitUntil([&] {
            return LoggedSince(mark, "INFO", std::string(c.entry) + " ssl listening on").size() ==
                   1;
        })) << c.protocol;
    }
}

TEST(StartHTTP, EmptyBackendListAnswers502AndLogsThePathOnly) {
    const uint16_t port = FreePort();
    Running lb(Record("empty", port));
    ASSERT_TRUE(WaitUntil([&] { return Serving(port); }));
    // The polling above has already drawn replies for "/", so the mark comes after it.
    const std::size_t mark = LogMark();
    auto reply = testing::HttpRequest(port, "GET", "/a/b?c=d");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body,
              "502 Bad Gateway - Backend node is unreachable or dropped the connection");
    EXPECT_EQ(reply.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    // The logged target keeps the query but has no scheme or host before it.
    auto errors = LoggedSince(mark, "ERROR", "Proxy error to /a/b?c=d: ");
    EXPECT_EQ(errors.size(), 1u);
}

TEST(StartHTTP, DirectorPointsTheRequestAtTheChosenBackend) {
    // Declared before the load balancer, so it is destroyed after it and outlives the proxying.
    testing::HTTPPeer backend([](const testing::SeenRequest& r) {
        return testing::HTTPPeer::Answer{200, "", "seen " + r.target};
    });
    const uint16_t port = FreePort();
    models::LoadBalancer record = Record("one", port);
    models::BackendServer server;
    server.ID = 1;
    server.Name = "b";
    server.Address = "127.0.0.1";
    server.Port = backend.port();
    server.Enabled = true;
    // Record has already created the empty list, which makes this dereference valid.
    record.BackendGroup.Backends->push_back(server);
    Running lb(record);
    ASSERT_TRUE(WaitUntil([&] { return Serving(port); }));
    auto reply = testing::HttpRequest(port, "GET", "/x?y=1", "", {{"X-Real-IP", "6.6.6.6"}});
    EXPECT_EQ(reply.body, "seen /x?y=1");
    // The polling requests reached this backend as well, so the request under test is the last one
    // seen.
    auto seen = backend.requests().back();
    EXPECT_EQ(seen.headers["x-real-ip"], "127.0.0.1");
    EXPECT_EQ(seen.headers["x-forwarded-for"], "127.0.0.1");
}

}  // namespace
}  // namespace quorvane::frontendtest
