#include "internal/engine/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <future>
#include <string>
#include <vector>

#include "internal/engine/health.hpp"
#include "tests/support/loopback_peers.hpp"
#include "tests/support/quorvane_process.hpp"
#include "tests/unit/engine/engine_fixtures.hpp"

namespace quorvane::engine {
namespace {

using testing::EchoBackend;
using testing::FreePort;
using testing::GreetingAt;
using testing::Logged;
using testing::TempDB;
using testing::UDPBackend;
using testing::WaitUntil;

class EngineTest : public ::testing::Test {
  protected:
    std::string name(const std::string& suffix) {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               suffix;
    }

    // Stores a TCP load balancer on 127.0.0.1:port over servers at the given ports.
    models::LoadBalancer store(const std::string& suffix, int64_t port,
                               const std::vector<uint16_t>& backends, bool checked = false) {
        models::LoadBalancer lb;
        lb.Name = name(suffix);
        lb.Protocol = "tcp";
        lb.ListenIP = "127.0.0.1";
        lb.ListenPort = port;
        lb.BackendGroup.Name = lb.Name;
        lb.BackendGroup.Backends.emplace();
        for (uint16_t backendPort : backends) {
            models::BackendServer s;
            s.Name = lb.Name + "-" + std::to_string(backendPort);
            s.Address = "127.0.0.1";
            s.Port = backendPort;
            s.Enabled = true;
            s.HCEnabled = checked;
            lb.BackendGroup.Backends->push_back(s);
        }
        EXPECT_TRUE(tdb.db->Insert(lb).ok());
        return lb;
    }

    static std::string listening(const models::LoadBalancer& lb) {
        return "TCP LoadBalancer " + lb.Name +
               " listening on 127.0.0.1:" + std::to_string(lb.ListenPort);
    }

    TempDB tdb;
    std::shared_ptr<HealthChecker> checker = NewHealthChecker(tdb.db, std::chrono::hours(1));
    std::shared_ptr<Engine> engine = std::make_shared<Engine>(tdb.db, checker);
};

TEST_F(EngineTest, EmptyDatabaseStartsNothing) {
    ASSERT_TRUE(engine->Start().ok());
    EXPECT_TRUE(Logged("INFO", "Starting Engine..."));
    EXPECT_EQ(engine->GetACMEStatus(1), std::make_pair(std::string(), std::string()));
    EXPECT_TRUE(engine->GetHealthState(12345));  // never recorded
    engine->Stop();
    engine->Stop();  // idempotent
}

TEST_F(EngineTest, ReloadReplacesTheSetAndAFailedReadKeepsIt) {
    EchoBackend a("A");
    models::LoadBalancer first = store("first", FreePort(), {a.port()});
    ASSERT_TRUE(engine->Start().ok());
    ASSERT_TRUE(WaitUntil([&] { return Logged("INFO", listening(first)); }));
    EXPECT_EQ(GreetingAt(first.ListenPort), "A");

    tdb.Exec("ALTER TABLE load_balancers RENAME TO load_balancers_away");
    EXPECT_FALSE(engine->ReloadConfig().ok());
    EXPECT_EQ(GreetingAt(first.ListenPort), "A");  // nothing was stopped
    tdb.Exec("ALTER TABLE load_balancers_away RENAME TO load_balancers");

    ASSERT_TRUE(tdb.db->Delete<models::LoadBalancer>(orm::ById(first.ID)).ok());
    models::LoadBalancer second = store("second", FreePort(), {a.port()});
    ASSERT_TRUE(engine->ReloadConfig().ok());
    ASSERT_TRUE(WaitUntil([&] { return Logged("INFO", listening(second)); }));
    EXPECT_EQ(GreetingAt(second.ListenPort), "A");
    EXPECT_EQ(GreetingAt(first.ListenPort), "");  // soft-deleted: no longer served
    EXPECT_TRUE(testing::LoggedContaining("Failed to start LB " + first.Name).empty());
}

TEST_F(EngineTest, SecondLoadBalancerOnAPortFailsToStart) {
    EchoBackend a("A");
    const int64_t port = FreePort();
    models::LoadBalancer one = store("one", port, {a.port()});
    models::LoadBalancer two = store("two", port, {a.port()});
    ASSERT_TRUE(engine->Start().ok());
    // Which one wins is not fixed; the loser reports the port in use, from bind or listen.
    auto failures = [&] {
        auto found = testing::LoggedContaining("Failed to start LB " + one.Name + ": ");
        for (auto& entry : testing::LoggedContaining("Failed to start LB " + two.Name + ": ")) {
            found.push_back(entry);
        }
        return found;
    };
    ASSERT_TRUE(WaitUntil([&] { return !failures().empty(); }));
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_NE(failures()[0].find("listen tcp 127.0.0.1:" + std::to_string(port) + ": "),
              std::string::npos);
    EXPECT_NE(failures()[0].find("Address already in use"), std::string::npos) << failures()[0];
    EXPECT_NE(Logged("INFO", listening(one)), Logged("INFO", listening(two)));
    EXPECT_EQ(GreetingAt(port), "A");
}

TEST_F(EngineTest, ConcurrentReloadsRunOneAfterAnother) {
    EchoBackend a("A");
    models::LoadBalancer lb = store("lb", FreePort(), {a.port()});
    ASSERT_TRUE(engine->Start().ok());
    std::vector<std::future<Status>> reloads;
    for (int i = 0; i < 3; ++i) {
        reloads.push_back(std::async(std::launch::async, [&] { return engine->ReloadConfig(); }));
    }
    for (auto& r : reloads) EXPECT_TRUE(r.get().ok());
    // Overlapping reloads would leave two sets fighting for the port; serialised, each set
    // was stopped before the next one bound (an instance stopped before its start binds
    // nothing), and the last set serves.
    EXPECT_TRUE(WaitUntil([&] { return GreetingAt(lb.ListenPort) == "A"; }));
    EXPECT_TRUE(testing::LoggedContaining("Failed to start LB " + lb.Name).empty());
    EXPECT_LE(testing::LoggedContaining(listening(lb)).size(), 4u);
}

TEST_F(EngineTest, HealthChangeRecomputesEveryInstance) {
    EchoBackend live("B");
    const uint16_t dead = FreePort();
    models::LoadBalancer lb = store("lb", FreePort(), {dead, live.port()}, true);
    ASSERT_TRUE(engine->Start().ok());
    ASSERT_TRUE(WaitUntil([&] { return Logged("INFO", listening(lb)); }));

    checker->checkAll();
    checker->Drain();  // probes, alert step and the engine's callback have all run
    auto rows = tdb.db->Find<models::BackendServer>({"port = ?", {int64_t{dead}}});
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_FALSE(engine->GetHealthState((*rows)[0].ID));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(GreetingAt(lb.ListenPort), "B") << i;
}

// Clients connect throughout a run of reloads: a port whose load balancer is rebuilt on the
// same address never refuses, since its socket passes from the old instance to the new one.
TEST_F(EngineTest, ReloadsRefuseNothingOnUnchangedPorts) {
    EchoBackend a("A");
    models::LoadBalancer tcp = store("tcp", FreePort(), {a.port()});
    UDPBackend sink;
    models::LoadBalancer udp;
    udp.Name = name("udp");
    udp.Protocol = "udp";
    udp.ListenIP = "127.0.0.1";
    udp.ListenPort = testing::FreeUDPPort();
    udp.BackendGroup.Name = udp.Name;
    udp.BackendGroup.Backends.emplace(1);
    udp.BackendGroup.Backends->front().Address = "127.0.0.1";
    udp.BackendGroup.Backends->front().Port = sink.port();
    udp.BackendGroup.Backends->front().Enabled = true;
    ASSERT_TRUE(tdb.db->Insert(udp).ok());
    ASSERT_TRUE(engine->Start().ok());
    ASSERT_EQ(GreetingAt(tcp.ListenPort), "A");

    std::atomic<bool> reloading = true;
    auto clients = std::async(std::launch::async, [&] {
        int refused = 0;
        for (int i = 0; reloading && i < 5000; ++i) {
            if (GreetingAt(tcp.ListenPort) != "A") ++refused;
        }
        return refused;
    });
    boost::asio::io_context io;
    boost::asio::ip::udp::socket sender(io, boost::asio::ip::udp::v4());
    const boost::asio::ip::udp::endpoint udpTarget(boost::asio::ip::make_address("127.0.0.1"),
                                                   static_cast<uint16_t>(udp.ListenPort));
    int sent = 0;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(engine->ReloadConfig().ok());
        sender.send_to(boost::asio::buffer("d" + std::to_string(sent++)), udpTarget);
    }
    reloading = false;
    EXPECT_EQ(clients.get(), 0);
    int received = 0;
    UDPBackend::Datagram datagram;
    while (received < sent && sink.Next(datagram)) ++received;
    EXPECT_EQ(received, sent);  // datagrams waiting between two owners are read by the new one
    const auto failures = testing::LoggedContaining("Failed to start LB ");
    EXPECT_TRUE(failures.empty()) << failures.front();
}

// A listener that moves to another address form on the same port, or to another port, binds
// anew: the old socket is released, not carried.
TEST_F(EngineTest, ChangedAddressesBindAnew) {
    EchoBackend a("A");
    models::LoadBalancer lb = store("moving", FreePort(), {a.port()});
    ASSERT_TRUE(engine->Start().ok());
    ASSERT_EQ(GreetingAt(lb.ListenPort), "A");

    auto stored = tdb.db->First<models::LoadBalancer>(orm::ById(lb.ID));
    ASSERT_TRUE(stored.ok() && stored->has_value());
    models::LoadBalancer moved = stored->value();
    moved.ListenIP = "";  // every address, same port
    ASSERT_TRUE(tdb.db->Save(moved).ok());
    ASSERT_TRUE(engine->ReloadConfig().ok());
    ASSERT_TRUE(WaitUntil([&] {
        return Logged("INFO", "TCP LoadBalancer " + lb.Name +
                                  " listening on :" + std::to_string(lb.ListenPort));
    }));
    EXPECT_EQ(GreetingAt(lb.ListenPort), "A");

    const uint16_t oldPort = static_cast<uint16_t>(moved.ListenPort);
    moved.ListenPort = FreePort();
    ASSERT_TRUE(tdb.db->Save(moved).ok());
    ASSERT_TRUE(engine->ReloadConfig().ok());
    EXPECT_EQ(GreetingAt(static_cast<uint16_t>(moved.ListenPort)), "A");
    EXPECT_EQ(GreetingAt(oldPort), "");  // released, not held for a later reload
    EXPECT_TRUE(testing::LoggedContaining("Failed to start LB " + lb.Name).empty());
}

TEST_F(EngineTest, ReloadStopsInstancesThatHadNotStartedYet) {
    EchoBackend a("A");
    models::LoadBalancer lb = store("early", FreePort(), {a.port()});
    ASSERT_TRUE(engine->ReloadConfig().ok());
    ASSERT_TRUE(engine->ReloadConfig().ok());  // may stop the first set before it bound
    ASSERT_TRUE(WaitUntil([&] { return GreetingAt(lb.ListenPort) == "A"; }));
    // A first set left running would have kept the port from the second one.
    EXPECT_TRUE(testing::LoggedContaining("Failed to start LB " + lb.Name).empty());
    engine->Stop();
    EXPECT_EQ(GreetingAt(lb.ListenPort), "");  // every instance ended with the engine
}

}  // namespace
}  // namespace quorvane::engine
