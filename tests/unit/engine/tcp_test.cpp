/*
 * Drives the TCP front end over real loopback sockets, with test backends behind it and plain
 * clients in front. A typical test builds a record, starts an instance, waits for its "listening"
 * log entry and then connects; a backend's first line is its name, which tells the client where it
 * was sent. The tests cover the choice of backend, relaying in both directions with half-closes,
 * failures to bind or dial, stopping, and the PROXY header sent ahead of the client's data. The
 * front end works alongside the test, so effects a client can't see, such as counts and log
 * entries, are often polled for.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/engine/instance.hpp"
#include "internal/engine/logs.hpp"
#include "tests/support/loopback_peers.hpp"
#include "tests/support/quorvane_process.hpp"
#include "tests/unit/engine/engine_fixtures.hpp"
#include "tests/unit/engine/started_instance.hpp"

namespace quorvane::engine {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::EchoBackend;
using testing::FreePort;
using testing::Logged;
using testing::StartedInstance;
using testing::TCPPeer;

// Works only while a test is running; outside one, current_test_info() returns null.
std::string testName() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

models::BackendServer backendAt(uint64_t id, uint16_t port, int64_t weight = 1) {
    models::BackendServer s;
    s.ID = id;
    s.Name = "b" + std::to_string(id);
    s.Address = "127.0.0.1";
    s.Port = port;
    s.Weight = weight;
    s.Enabled = true;
    return s;
}

// Named after the running test, so its log entries can be told from those of other tests. The port
// is picked per record; a test that needs a certain port overwrites it afterwards.
models::LoadBalancer tcpRecord(std::vector<models::BackendServer> servers,
                               std::string listenIP = "127.0.0.1") {
    models::LoadBalancer lb;
    lb.ID = 1;
    lb.Name = testName();
    lb.Protocol = "tcp";
    lb.ListenIP = std::move(listenIP);
    lb.ListenPort = FreePort();
    lb.BackendGroup.Backends = std::move(servers);
    return lb;
}

// Has to equal the logged text exactly, since StartedInstance waits for it. Build it after the
// last change to the name, address or port, or the wait runs out and ready stays false.
std::string listening(const models::LoadBalancer& lb) {
    return "TCP LoadBalancer " + lb.Name + " listening on " + lb.ListenIP + ":" +
           std::to_string(lb.ListenPort);
}

// A client connection to the load balancer.
struct Client {
    // Connects at once and throws if that fails, so a test that expects a refusal uses a bare
    // socket with an error code instead.
    explicit Client(int64_t port, const std::string& host = "127.0.0.1") : socket(io) {
        socket.connect({asio::ip::make_address(host), static_cast<uint16_t>(port)});
    }
    // The first line the backend sent: its name.
    std::string greeting() {
        boost::system::error_code ec;
        // May read beyond the newline; the surplus stays in buffer for rest(). A connection that
        // closes first sets ec instead of throwing, and the result is then whatever had arrived,
        // often an empty string.
        asio::read_until(socket, buffer, '\n', ec);
        std::string line;
        std::istream in(&buffer);
        std::getline(in, line);
        return line;
    }
    // Blocks until the other side closes. What greeting() read too much comes first, otherwise the
    // start of the data would be missing.
    std::string rest() {
        std::string data(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        buffer.consume(buffer.size());
        return data + testing::ReadToEnd(socket);
    }
    // Ends only the sending direction; replies can still be read.
    void shutdownSend() { socket.shutdown(tcp::socket::shutdown_send); }
    // Declared before socket, which is built on it and has to be destroyed first.
    asio::io_context io;
    tcp::socket socket;
    asio::streambuf buffer;
};

struct StrategyCase {
    std::string algorithm;
    std::vector<int64_t> weights;  // one backend per weight
    std::vector<std::string> picks;
};

// googletest finds this by argument type and uses it to show the parameter in its output.
void PrintTo(const StrategyCase& c, std::ostream* os) {
    *os << '"' << c.algorithm << '"';
}

class TCPStrategies : public ::testing::TestWithParam<StrategyCase> {};

TEST_P(TCPStrategies, EachConnectionGoesWhereTheStrategySays) {
    const StrategyCase& c = GetParam();
    std::vector<std::unique_ptr<EchoBackend>> peers;
    std::vector<models::BackendServer> servers;
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
        peers.push_back(std::make_unique<EchoBackend>(std::string(1, char('A' + i))));
        servers.push_back(backendAt(i + 1, peers.back()->port(), c.weights[i]));
    }
    models::LoadBalancer lb = tcpRecord(servers);
    lb.Algorithm = c.algorithm;
    // The name changes before listening(lb) is called, so the awaited text includes the suffix.
    lb.Name += "-" + (c.algorithm.empty() ? std::string("default") : c.algorithm);
    StartedInstance running(lb, listening(lb));
    ASSERT_TRUE(running.ready);
    std::vector<std::string> picks;
    std::vector<std::unique_ptr<Client>> open;  // all in progress at once
    for (std::size_t i = 0; i < c.picks.size(); ++i) {
        open.push_back(std::make_unique<Client>(lb.ListenPort));
        // Waiting for the greeting before the next client connects ties the order of picks to the
        // order of clients. Without it, several connections could be under way at once and the
        // sequence would be open.
        picks.push_back(open.back()->greeting());
    }
    EXPECT_EQ(picks, c.picks);
}

// The orders follow from a fresh strategy per case. The round-robin counter starts at 1, so B
// comes first; with weights {2, 1}, slots 0 and 1 are A and slot 2 is B, so n = 1, 2, 3 gives A,
// B, A.
INSTANTIATE_TEST_SUITE_P(
    Algorithms, TCPStrategies,
    ::testing::Values(StrategyCase{"", {1, 1, 1}, {"B", "C", "A", "B", "C", "A"}},
                      StrategyCase{"weighted_round_robin", {2, 1}, {"A", "B", "A", "A", "B", "A"}},
                      // With every connection still open, picks go round from the first server.
                      StrategyCase{"least_conn", {1, 1, 1}, {"A", "B", "C", "A", "B", "C"}},
                      StrategyCase{
                          "ip_hash", {1, 1, 1}, {"C", "C", "C"}},  // "127.0.0.1" → position 2 of 3
                      StrategyCase{"failover", {1, 1}, {"A", "A", "A"}}),
    [](const auto& info) {
        // googletest needs a non-empty test name, so the empty algorithm is listed under the
        // strategy it selects.
        return info.param.algorithm.empty() ? std::string("round_robin") : info.param.algorithm;
    });

// Every way a connection ends gives its pick back: a half-closed relay, a closed one, and a
// dial that failed.
TEST(TCPFrontendTest, LeastConnectionsCountsComeBackWhenConnectionsEnd) {
    EchoBackend a("A"), b("B");
    const uint16_t refused = FreePort();
    models::LoadBalancer lb =
        tcpRecord({backendAt(1, a.port()), backendAt(2, b.port()), backendAt(3, refused)});
    lb.Algorithm = "least_conn";
    StartedInstance running(lb, listening(lb));
    ASSERT_TRUE(running.ready);
    // A reference cast, so a strategy of another type throws here instead of giving null.
    auto& strategy = dynamic_cast<LeastConnections&>(running.instance->strategy());
    // Counts are kept by record address, so the lookup has to use the instance's own records;
    // those in lb are other objects and would have no count.
    const auto& servers = *running.instance->Config.BackendGroup.Backends;
    auto counts = [&] {
        std::vector<int64_t> out;
        // A server that has not been compared yet has no count and is shown as 0.
        for (const auto& s : servers) out.push_back(strategy.Count(&s).value_or(0));
        return out;
    };
    {
        std::vector<std::unique_ptr<Client>> open;
        for (const char* want : {"A", "B"}) {
            open.push_back(std::make_unique<Client>(lb.ListenPort));
            EXPECT_EQ(open.back()->greeting(), want);
        }
        EXPECT_EQ(counts(), (std::vector<int64_t>{1, 1, 0}));
        // Counts are 1, 1, 0, so the third server is the least loaded and gets this connection
        // although nothing listens there.
        Client third(lb.ListenPort);  // to the refused port, then closed
        EXPECT_EQ(third.rest(), "");
        // Polled, because the client may see its connection close before the count has dropped.
        EXPECT_TRUE(testing::WaitUntil([&] { return counts()[2] == 0; }));
        open[0]->shutdownSend();  // the backend answers the half-close by closing
        open[0]->rest();
    }  // the other client closes
    // A's relay ended by a half-close and B's when its client was destroyed; both picks have to be
    // given back.
    EXPECT_TRUE(testing::WaitUntil([&] {
        return counts() == std::vector<int64_t>{0, 0, 0};
    })) << counts()[0]
        << " " << counts()[1] << " " << counts()[2];
    Client next(lb.ListenPort);
    EXPECT_EQ(next.greeting(), "A");  // idle again, so the first server
}

TEST(TCPFrontendTest, RelaysLargePayloadsBothWaysByteExact) {
    EchoBackend echo("A");
    models::LoadBalancer lb = tcpRecord({backendAt(1, echo.port())});
    StartedInstance running(lb, listening(lb));
    ASSERT_TRUE(running.ready);

    std::string payload(8 << 20, '\0');
    // A fixed seed gives the same bytes on each run. They take all values, zero bytes and newlines
    // included, so treating the data as text would show.
    std::mt19937 random(7);
    for (char& c : payload) c = static_cast<char>(random());
    Client client(lb.ListenPort);
    ASSERT_EQ(client.greeting(), "A");
    // Sending and receiving have to overlap. The echo returns data while the client is still
    // writing; if 8 MiB were written before the first read, the buffers along the way could fill
    // up and leave each side waiting for the other.
    std::thread writer([&] {
        testing::WriteAll(client.socket, payload);
        client.shutdownSend();
    });
    const std::string echoed = client.rest();
    writer.join();
    EXPECT_EQ(echoed.size(), payload.size());
    // Compared as a bool so that a mismatch doesn't print megabytes of binary data.
    EXPECT_TRUE(echoed == payload);
    ASSERT_TRUE(echo.WaitForConnections(1));
    EXPECT_TRUE(echo.received()[0] == payload);
}

TEST(TCPFrontendTest, HalfCloseLosesNoReplyByte) {
    // Declared before the backend, whose handler holds a reference to it.
    const std::string reply(4 << 20, 'r');
    TCPPeer backend([&](tcp::socket& s) {
        // The reply starts only after the client's direction has ended. A relay that closed both
        // directions at the first end of stream would lose all 4 MiB.
        const std::string request = testing::ReadToEnd(s);  // until the client's half-close
        testing::WriteAll(s, "got " + request + "\n" + reply);
    });
    models::LoadBalancer lb = tcpRecord({backendAt(1, backend.port())});
    StartedInstance running(lb, listening(lb));
    ASSERT_TRUE(running.ready);

    Client client(lb.ListenPort);
    testing::WriteAll(client.socket, "request");
    client.shutdownSend();
    EXPECT_EQ(client.greeting(), "got request");
    // Part of the reply may already have been read along with the first line; rest() counts that
    // part too.
    EXPECT_EQ(client.rest().size(), reply.size());
}

TEST(TCPFrontendTest, EmptyListClosesAtOnceWithoutLogging) {
    models::LoadBalancer lb = tcpRecord({});
    StartedInstance running(lb, listening(lb));
    ASSERT_TRUE(running.ready);
    Client client(lb.ListenPort);
    EXPECT_EQ(client.rest(), "");
    // The newest entry is still the one from the start, so the dropped connection added none.
    EXPECT_EQ(Logger().GetLogs().back().Message, listening(lb));
}

TEST(TCPFrontendTest, RefusedBackendIsLoggedAndClientClosed) {
    // Nothing listens on this port, so the dial is refused rather than left to time out.
    const uint16_t closed = FreePort();
    models::LoadBalancer lb = tcpRecord({backendAt(1, closed)});
    StartedInstance running(lb, listening(lb));
    ASSERT_TRUE(running.ready);
    for (int i = 0; i < 2; ++i) {
        Client client(lb.ListenPort);
        EXPECT_EQ(client.rest(), "");
    }
    const std::string entry = "Failed to connect to backend 127.0.0.1:" + std::to_string(closed) +
                              ": dial tcp 127.0.0.1:" + std::to_string(closed) +
                              ": connect: Connection refused";
    // One entry per failed connection, so two clients make two.
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::LoggedContaining(entry).size() == 2; }));
}

TEST(TCPFrontendTest, BusyPortFailsStartAtOnce) {
    // Holds the port for the whole test, so the instance can't bind it.
    TCPPeer holder([](tcp::socket&) {});
    models::LoadBalancer lb = tcpRecord({});
    lb.ListenPort = holder.port();
    auto instance = NewLoadBalancerInstance(lb, nullptr, nullptr);
    // get() returns only once Start has ended. With a bind error that is at once; an instance that
    // did start serving would keep the test waiting here.
    Status started = testing::StartResult(*instance).get();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "listen tcp 127.0.0.1:" + std::to_string(holder.port()) +
                                           ": bind: Address already in use");
    EXPECT_FALSE(Logged("INFO", listening(lb)));
}

TEST(TCPFrontendTest, EmptyListenIPServesIPv4AndIPv6) {
    EchoBackend echo("A");
    models::LoadBalancer lb = tcpRecord({backendAt(1, echo.port())}, "");
    // With no address the entry shows only ":" and the port.
    StartedInstance running(
        lb, "TCP LoadBalancer " + lb.Name + " listening on :" + std::to_string(lb.ListenPort));
    ASSERT_TRUE(running.ready);
    Client v4(lb.ListenPort, "127.0.0.1");
    EXPECT_EQ(v4.greeting(), "A");
    // One listener has to take both families. The host needs an IPv6 loopback address, as the
    // connect throws without one.
    Client v6(lb.ListenPort, "::1");
    EXPECT_EQ(v6.greeting(), "A");
}

TEST(TCPFrontendTest, StopClosesTheListenerButNotRunningRelays) {
    EchoBackend echo("A");
    models::LoadBalancer lb = tcpRecord({backendAt(1, echo.port())});
    StartedInstance running(lb, listening(lb));
    ASSERT_TRUE(running.ready);
    Client relayed(lb.ListenPort);
    // Shows that the relay is up before the stop; otherwise the stop could come before the
    // connection is accepted.
    ASSERT_EQ(relayed.greeting(), "A");

    // StartedInstance keeps this result, so its destructor can stop the instance again without
    // reading the future twice.
    EXPECT_TRUE(running.Stop().ok());
    // Closing the listener ends the pending accept, and that must not be reported as an error.
    EXPECT_TRUE(testing::LoggedContaining("Accept error on " + lb.Name).empty());
    boost::system::error_code refused;
    asio::io_context io;
    tcp::socket late(io);
    late.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(lb.ListenPort)},
                 refused);
    EXPECT_TRUE(refused);

    // The relay set up earlier still carries data in both directions after Start has returned.
    testing::WriteAll(relayed.socket, "still here");
    relayed.shutdownSend();
    EXPECT_EQ(relayed.rest(), "still here");
}

struct ProxyCase {
    std::string name;
    int64_t version;
    std::string listenIP;
    std::string clientHost;
};

void PrintTo(const ProxyCase& c, std::ostream* os) {
    *os << c.name;
}

class TCPProxyHeader : public ::testing::TestWithParam<ProxyCase> {};

std::string bigEndian16(uint16_t v) {
    // High byte first: 36 becomes 0x00 0x24. The braces build a string of exactly two characters,
    // so a zero byte is kept.
    return {char(v >> 8), char(v & 0xff)};
}

// The header the backend must see for a client at `client` reaching the listener at `lb`.
std::string expectedHeader(int64_t version, const tcp::endpoint& client, const tcp::endpoint& lb) {
    const bool v4 = client.address().is_v4();
    if (version == 1) {
        return std::string("PROXY ") + (v4 ? "TCP4 " : "TCP6 ") + client.address().to_string() +
               " " + lb.address().to_string() + " " + std::to_string(client.port()) + " " +
               std::to_string(lb.port()) + "\r\n";
    }
    // The length is given because the fifth byte is zero, where a plain C string would end.
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    // Version 2 in the high half and the PROXY command in the low half. The next byte gives the
    // address family, with TCP in its low half.
    h += '\x21';
    h += v4 ? '\x11' : '\x21';
    // The number of bytes that follow: two addresses and two 2-byte ports, so 2 * 4 + 4 = 12 for
    // IPv4 and 2 * 16 + 4 = 36 for IPv6.
    h += bigEndian16(v4 ? 12 : 36);
    for (const tcp::endpoint* e : {&client, &lb}) {
        if (v4) {
            auto bytes = e->address().to_v4().to_bytes();
            h.append(bytes.begin(), bytes.end());
        } else {
            auto bytes = e->address().to_v6().to_bytes();
            h.append(bytes.begin(), bytes.end());
        }
    }
    return h + bigEndian16(client.port()) + bigEndian16(lb.port());
}

TEST_P(TCPProxyHeader, BackendSeesTheClientAheadOfItsFirstByte) {
    const ProxyCase& c = GetParam();
    EchoBackend echo("A");
    models::LoadBalancer lb = tcpRecord({backendAt(1, echo.port())}, c.listenIP);
    lb.Name += "-" + c.name;
    lb.ProxyProtocolEnabled = true;
    lb.ProxyProtocolVersion = c.version;
    StartedInstance running(lb, "TCP LoadBalancer " + lb.Name + " listening on " + c.listenIP +
                                    ":" + std::to_string(lb.ListenPort));
    ASSERT_TRUE(running.ready);

    Client client(lb.ListenPort, c.clientHost);
    // Seen from the client, the local endpoint is the source and the remote endpoint is the
    // listener. Both are known only after the connect, which picks the client's port.
    const std::string header =
        expectedHeader(c.version, client.socket.local_endpoint(), client.socket.remote_endpoint());
    ASSERT_EQ(client.greeting(), "A");
    testing::WriteAll(client.socket, "hello");
    client.shutdownSend();
    EXPECT_EQ(client.rest(), header + "hello");  // the echo returns what reached it
    ASSERT_TRUE(echo.WaitForConnections(1));
    if (c.version != 1) {
        // Checks the helper itself: 16 fixed bytes plus 12 or 36.
        EXPECT_EQ(header.size(), c.clientHost == "::1" ? 52u : 28u);
    }
    EXPECT_EQ(echo.received()[0], header + "hello");
}

INSTANTIATE_TEST_SUITE_P(Versions, TCPProxyHeader,
                         ::testing::Values(ProxyCase{"v1_ipv4", 1, "127.0.0.1", "127.0.0.1"},
                                           ProxyCase{"v1_ipv6", 1, "", "::1"},
                                           ProxyCase{"v2_ipv4", 2, "127.0.0.1", "127.0.0.1"},
                                           ProxyCase{"v2_ipv6", 2, "", "::1"},
                                           // 258 taken as one byte is version 2
                                           ProxyCase{"v258_is_v2", 258, "127.0.0.1", "127.0.0.1"}),
                         [](const auto& info) { return info.param.name; });

TEST(TCPFrontendTest, UnknownProxyVersionClosesBothConnections) {
    EchoBackend echo("A");
    models::LoadBalancer lb = tcpRecord({backendAt(1, echo.port())});
    lb.ProxyProtocolEnabled = true;
    lb.ProxyProtocolVersion = 3;
    StartedInstance running(lb, listening(lb));
    ASSERT_TRUE(running.ready);
    Client client(lb.ListenPort);
    EXPECT_EQ(client.rest(), "");  // closed before any backend byte was relayed
    // The backend was dialled even so: the version is turned down only when the header is due, and
    // by then the connection exists. No byte reaches the backend, and its greeting doesn't reach
    // the client.
    ASSERT_TRUE(echo.WaitForConnections(1));
    EXPECT_EQ(echo.received()[0], "");
    EXPECT_FALSE(testing::LoggedContaining("Failed to write PROXY protocol header: ").empty());
}

}  // namespace
}  // namespace quorvane::engine
