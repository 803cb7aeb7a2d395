/*
 * Runs UDP load balancers on loopback and checks what their backends receive, what is logged and
 * how start and stop end. A test builds a record from its UDPBackend peers, starts an instance
 * with the log line to expect, and requires it to be ready before a Sender sends anything. The
 * busy port test creates its instance directly, since there the start has to fail.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>
#include <vector>

#include "internal/engine/instance.hpp"
#include "tests/support/loopback_peers.hpp"
#include "tests/support/quorvane_process.hpp"
#include "tests/unit/engine/engine_fixtures.hpp"
#include "tests/unit/engine/started_instance.hpp"

namespace quorvane::engine {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using testing::StartedInstance;
using testing::UDPBackend;

// Backends get IDs from 1 in argument order, so a test can tell which peer stands at which index.
// The running test's name becomes part of the balancer's name, which keeps its log lines apart
// from those of other tests. Call it only inside a test: current_test_info() is null elsewhere.
models::LoadBalancer udpRecord(const std::vector<const UDPBackend*>& backends) {
    models::LoadBalancer lb;
    lb.ID = 1;
    lb.Name = std::string("udp-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    lb.Protocol = "udp";
    lb.ListenIP = "127.0.0.1";
    lb.ListenPort = testing::FreeUDPPort();
    std::vector<models::BackendServer> servers;
    for (const UDPBackend* b : backends) {
        models::BackendServer s;
        s.ID = servers.size() + 1;
        s.Address = "127.0.0.1";
        s.Port = b->port();
        s.Enabled = true;
        servers.push_back(s);
    }
    lb.BackendGroup.Backends = std::move(servers);
    return lb;
}

// Has to match the instance's log message word for word, as tests use it both to wait for a start
// and to prove that none happened.
std::string listening(const models::LoadBalancer& lb) {
    return "UDP LoadBalancer " + lb.Name +
           " listening on 127.0.0.1:" + std::to_string(lb.ListenPort);
}

struct Sender {
    // Port 0 lets the system choose a source port, which then stays the same for every send of
    // this Sender.
    Sender() : socket(io, udp::endpoint(udp::v4(), 0)) {}
    void send(const models::LoadBalancer& lb, const std::string& payload) {
        socket.send_to(asio::buffer(payload),
                       {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(lb.ListenPort)});
    }
    // Declared before the socket because members are initialised in this order and the socket
    // needs the context. Sends are synchronous, so the context is never run.
    asio::io_context io;
    udp::socket socket;
};

TEST(UDPFrontendTest, PayloadsArriveWholeFromAFreshPort) {
    UDPBackend backend;
    models::LoadBalancer lb = udpRecord({&backend});
    StartedInstance running(lb, listening(lb));
    ASSERT_TRUE(running.ready);
    Sender client;
    // The largest UDP payload over IPv4: 65535 bytes less 20 of IP header and 8 of UDP header.
    std::string largest(65507, '\0');
    // The pattern repeats only after 256 bytes, so data shifted by a few bytes does not compare
    // equal.
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i * 7);
    // An empty datagram is valid in UDP and has to be forwarded like the others.
    for (const std::string& payload : {std::string("ping"), std::string(), largest}) {
        client.send(lb, payload);
        UDPBackend::Datagram got;
        ASSERT_TRUE(backend.Next(got));
        EXPECT_EQ(got.payload.size(), payload.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print 65507 bytes of binary
        // data.
        EXPECT_TRUE(got.payload == payload);
        EXPECT_EQ(got.sender.address().to_string(), "127.0.0.1");
        EXPECT_NE(got.sender.port(), lb.ListenPort);
        // Together with the check above, this shows that the datagram left from a port that is
        // neither the listener's nor the client's.
        EXPECT_NE(got.sender.port(), client.socket.local_endpoint().port());
    }
}

TEST(UDPFrontendTest, EveryDatagramIsBalancedByItself) {
    UDPBackend a, b, c;
    models::LoadBalancer lb = udpRecord({&a, &b, &c});
    StartedInstance running(lb, listening(lb));
    ASSERT_TRUE(running.ready);
    Sender client;
    std::vector<std::string> order;
    UDPBackend* backends[] = {&a, &b, &c};
    for (int i = 0; i < 6; ++i) {
        client.send(lb, "d" + std::to_string(i));
        // Round robin from a fresh instance: B, C, A, B, C, A.
        UDPBackend::Datagram got;
        // For i = 0 the index is 1, which is b; for i = 2 it is 0, which is a. Each datagram is
        // awaited before the next is sent, so they cannot overtake one another.
        ASSERT_TRUE(backends[(i + 1) % 3]->Next(got)) << i;
        EXPECT_EQ(got.payload, "d" + std::to_string(i));
    }
}

// A datagram is in progress only until it has been sent, so least connections is back at
// zero after each one.
TEST(UDPFrontendTest, LeastConnectionsCountsComeBackOnceSent) {
    UDPBackend a;
    models::LoadBalancer lb = udpRecord({&a});
    lb.Algorithm = "least_conn";
    StartedInstance running(lb, listening(lb));
    ASSERT_TRUE(running.ready);
    // The cast throws std::bad_cast if "least_conn" selected some other strategy, which fails the
    // test.
    auto& strategy = dynamic_cast<LeastConnections&>(running.instance->strategy());
    const auto& servers = *running.instance->Config.BackendGroup.Backends;
    Sender client;
    for (int i = 0; i < 20; ++i) client.send(lb, "d" + std::to_string(i));
    UDPBackend::Datagram got;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.Next(got)) << i;
    // The backend may have a datagram before the instance has lowered its count, so zero is waited
    // for and not checked just once.
    EXPECT_TRUE(testing::WaitUntil([&] { return strategy.Count(&servers[0]) == 0; }));
}

TEST(UDPFrontendTest, UnusableBackendAddressIsLoggedPerDatagram) {
    UDPBackend placeholder;
    models::LoadBalancer lb = udpRecord({&placeholder});
    (*lb.BackendGroup.Backends)[0].Address = "::1";  // unbracketed: not a host and port
    (*lb.BackendGroup.Backends)[0].Port = 9;
    StartedInstance running(lb, listening(lb));
    ASSERT_TRUE(running.ready);
    Sender client;
    client.send(lb, "x");
    client.send(lb, "y");
    EXPECT_TRUE(testing::WaitUntil([] {
        // Two datagrams have to give two lines, so the first failure must neither end the frontend
        // nor silence later ones.
        return testing::LoggedContaining("Failed to connect to backend ::1:9: ").size() >= 2;
    }));
}

TEST(UDPFrontendTest, StopClosesTheSocketQuietly) {
    UDPBackend backend;
    models::LoadBalancer lb = udpRecord({&backend});
    StartedInstance running(lb, listening(lb));
    ASSERT_TRUE(running.ready);
    EXPECT_TRUE(running.Stop().ok());
    // Closing the socket ends a waiting read, and that must not be logged as a read error.
    EXPECT_TRUE(testing::LoggedContaining("ReadFromUDP error on " + lb.Name).empty());
    // The port is free again.
    asio::io_context io;
    udp::socket rebound(io);
    rebound.open(udp::v4());
    boost::system::error_code ec;
    // Opened and bound in separate steps so that a failure lands in ec; the socket constructor
    // taking an endpoint would throw.
    rebound.bind({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(lb.ListenPort)}, ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST(UDPFrontendTest, BusyPortFailsStartAtOnce) {
    UDPBackend holder;
    models::LoadBalancer lb = udpRecord({});
    // Replaces the free port chosen by udpRecord with one that holder keeps bound until the test
    // ends.
    lb.ListenPort = holder.port();
    auto instance = NewLoadBalancerInstance(lb, nullptr, nullptr);
    Status started = testing::StartResult(*instance).get();
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().message.find("Address already in use"), std::string::npos)
        << started.error().message;
    EXPECT_FALSE(testing::Logged("INFO", listening(lb)));
}

}  // namespace
}  // namespace quorvane::engine
