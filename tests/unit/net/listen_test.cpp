#include "internal/platform/net/listen.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/net/address.hpp"

namespace quorvane::net {
namespace {

namespace ip = boost::asio::ip;

uint16_t portOf(const ip::tcp::acceptor& acceptor) {
    return acceptor.local_endpoint().port();
}

// Connects synchronously and reports which local address the listener accepted for.
std::string acceptedFrom(boost::asio::io_context& io, ip::tcp::acceptor& acceptor,
                         std::string_view ip, uint16_t port) {
    ip::tcp::socket client(io);
    client.connect({ip::make_address(ip), port});
    ip::tcp::socket server = acceptor.accept();
    return HostOf(server.remote_endpoint());
}

TEST(ListenTCP, EmptyHostReachesIPv4AndIPv6Loopback) {
    boost::asio::io_context io;
    Result<ip::tcp::acceptor> acceptor = ListenTCP(io, "", 0);
    ASSERT_TRUE(acceptor.ok()) << acceptor.error().message;
    const uint16_t port = portOf(*acceptor);
    EXPECT_EQ(acceptedFrom(io, *acceptor, "127.0.0.1", port), "127.0.0.1");
    EXPECT_EQ(acceptedFrom(io, *acceptor, "::1", port), "::1");
}

TEST(ListenTCP, NamedAndBracketedHostsBindThatAddressOnly) {
    struct Case {
        std::string_view host, boundIP;
    };
    const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"[::1]", "::1"}, {"localhost", "127.0.0.1"}};
    for (const Case& c : cases) {
        boost::asio::io_context io;
        Result<ip::tcp::acceptor> acceptor = ListenTCP(io, c.host, 0);
        ASSERT_TRUE(acceptor.ok()) << c.host << ": " << acceptor.error().message;
        EXPECT_EQ(acceptor->local_endpoint().address().to_string(), c.boundIP);
    }
}

TEST(ListenTCP, BusyPortNamesOperationAddressAndCause) {
    boost::asio::io_context io;
    for (std::string_view host : {"", "127.0.0.1"}) {
        Result<ip::tcp::acceptor> first = ListenTCP(io, host, 0);
        ASSERT_TRUE(first.ok()) << first.error().message;
        const uint16_t port = portOf(*first);
        Result<ip::tcp::acceptor> second = ListenTCP(io, host, port);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().message,
                  "listen tcp " + JoinHostPort(host, port) + ": bind: Address already in use");
    }
}

// Siblings share the port; nothing else can take it, not even another ListenTCP.
TEST(ListenTCP, SiblingsShareThePortThatStaysExclusive) {
    boost::asio::io_context io;
    for (std::string_view host : {"", "127.0.0.1", "[::1]"}) {
        Result<ip::tcp::acceptor> original = ListenTCP(io, host, 0);
        ASSERT_TRUE(original.ok()) << original.error().message;
        Result<ip::tcp::acceptor> sibling = ListenSibling(io, *original);
        ASSERT_TRUE(sibling.ok()) << sibling.error().message;
        const uint16_t port = portOf(*original);
        EXPECT_EQ(sibling->local_endpoint(), original->local_endpoint());
        Result<ip::tcp::acceptor> rival = ListenTCP(io, host, port);
        ASSERT_FALSE(rival.ok()) << host;
        EXPECT_EQ(rival.error().message,
                  "listen tcp " + JoinHostPort(host, port) + ": bind: Address already in use");
    }
}

// Two listeners of the process starting at once on one port: one gets it, the other gets
// the bind error, never both the port.
TEST(ListenTCP, RacingListenersOnOnePortLeaveOneWinner) {
    boost::asio::io_context io;
    for (int round = 0; round < 50; ++round) {
        const uint16_t port = portOf(*ListenTCP(io, "127.0.0.1", 0));  // closed again at once
        std::latch start(2);
        std::optional<Result<ip::tcp::acceptor>> results[2];
        std::thread racers[2];
        for (int i = 0; i < 2; ++i) {
            racers[i] = std::thread([&, i] {
                start.arrive_and_wait();
                results[i].emplace(ListenTCP(io, "127.0.0.1", port));
            });
        }
        for (auto& racer : racers) racer.join();
        const int winners = results[0]->ok() + results[1]->ok();
        ASSERT_EQ(winners, 1) << "round " << round;
        const Result<ip::tcp::acceptor>& loser = results[0]->ok() ? *results[1] : *results[0];
        EXPECT_EQ(loser.error().message, "listen tcp 127.0.0.1:" + std::to_string(port) +
                                             ": bind: Address already in use");
    }
}

TEST(ListenTCP, BadAddressesFailBeforeBinding) {
    struct Case {
        std::string_view host;
        int64_t port;
        std::string_view error;
    };
    const Case cases[] = {
        {"", 70000, "listen tcp :70000: invalid port"},
        {"127.0.0.1", -1, "listen tcp 127.0.0.1:-1: invalid port"},
        {"::1", 80, "listen tcp: address ::1:80: too many colons in address"},
        {"nohost.invalid", 80, "listen tcp: lookup nohost.invalid: no such host"},
    };
    boost::asio::io_context io;
    for (const Case& c : cases) {
        Result<ip::tcp::acceptor> acceptor = ListenTCP(io, c.host, c.port);
        ASSERT_FALSE(acceptor.ok()) << c.host;
        EXPECT_EQ(acceptor.error().message, c.error);
    }
}

TEST(ListenUDP, EmptyHostReceivesOnIPv4AndIPv6Loopback) {
    boost::asio::io_context io;
    Result<ip::udp::socket> socket = ListenUDP(io, "", 0);
    ASSERT_TRUE(socket.ok()) << socket.error().message;
    const uint16_t port = socket->local_endpoint().port();
    for (std::string_view from : {"127.0.0.1", "::1"}) {
        const ip::udp::endpoint target(ip::make_address(from), port);
        ip::udp::socket client(io, target.protocol());
        client.send_to(boost::asio::buffer(from), target);
        char got[64];
        ip::udp::endpoint sender;
        const std::size_t n = socket->receive_from(boost::asio::buffer(got), sender);
        EXPECT_EQ(std::string_view(got, n), from);
        EXPECT_EQ(HostOf(sender), from);
    }
}

TEST(ListenUDP, SecondBindOfABusyPortFails) {
    boost::asio::io_context io;
    Result<ip::udp::socket> first = ListenUDP(io, "127.0.0.1", 0);
    ASSERT_TRUE(first.ok()) << first.error().message;
    const uint16_t port = first->local_endpoint().port();
    Result<ip::udp::socket> second = ListenUDP(io, "127.0.0.1", port);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message,
              "listen udp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use");
}

}  // namespace
}  // namespace quorvane::net

namespace quorvane::net {
namespace {

// Generations of listeners on one context: each binds within a scope of the handoff, and its
// sockets close (their owners let go) before the scope ends, as an instance's do on reload.
class ListenerHandoffTest : public ::testing::Test {
  protected:
    // Binds TCP (port 0: a free one), with a sibling when asked, and keeps it until Close();
    // returns the bound port, 0 after a failure it reports.
    uint16_t TCP(std::string_view host, uint16_t port, bool sibling = false) {
        Result<ip::tcp::acceptor> acceptor = ListenTCP(io_, host, port);
        if (!acceptor.ok()) {
            ADD_FAILURE() << "tcp " << host << ":" << port << ": " << acceptor.error().message;
            return 0;
        }
        if (sibling) {
            Result<ip::tcp::acceptor> other = ListenSibling(io_, *acceptor);
            EXPECT_TRUE(other.ok()) << other.error().message;
        }
        tcp_.push_back(std::move(*acceptor));
        return portOf(tcp_.back());
    }
    // The same for UDP on 127.0.0.1.
    uint16_t UDP(uint16_t port) {
        Result<ip::udp::socket> socket = ListenUDP(io_, "127.0.0.1", port);
        if (!socket.ok()) {
            ADD_FAILURE() << "udp " << port << ": " << socket.error().message;
            return 0;
        }
        udp_.push_back(std::move(*socket));
        return udp_.back().local_endpoint().port();
    }
    void Close() {
        tcp_.clear();
        udp_.clear();
    }

    boost::asio::io_context io_;
    ListenerHandoff handoff_;
    std::vector<ip::tcp::acceptor> tcp_;
    std::vector<ip::udp::socket> udp_;
};

// A socket bound in one scope is taken by the same bind in the next: a connection queued
// while its first owner closed is accepted by the second. What no bind takes is closed.
TEST_F(ListenerHandoffTest, CarriesQueuedConnectionsToTheNextBindAndClosesTheRest) {
    uint16_t port = 0;
    uint16_t dropped = 0;
    {
        ListenerHandoff::Scope scope(handoff_);
        port = TCP("127.0.0.1", 0);
        dropped = TCP("127.0.0.1", 0);
        Close();  // both owners close; their sockets stay kept
    }
    EXPECT_EQ(handoff_.Kept(), 2u);
    ip::tcp::socket client(io_);
    client.connect({ip::make_address("127.0.0.1"), port});  // queued, nobody accepts yet
    {
        ListenerHandoff::Scope scope(handoff_);
        ASSERT_EQ(TCP("127.0.0.1", port), port);
        ip::tcp::socket served = tcp_.back().accept();
        EXPECT_EQ(served.remote_endpoint(), client.local_endpoint());
        Close();
    }
    EXPECT_EQ(handoff_.Kept(), 1u);
    EXPECT_TRUE(ListenTCP(io_, "127.0.0.1", dropped).ok());  // the untaken socket was closed
    handoff_.Clear();
    EXPECT_TRUE(ListenTCP(io_, "127.0.0.1", port).ok());
}

// Each generation on the same context: a descriptor number freed by the last owner comes
// back for the next one, and must not find the socket still in the context's epoll set.
TEST_F(ListenerHandoffTest, CarriesTheSameSocketGenerationAfterGenerationOnOneContext) {
    uint16_t port = 0;
    for (int generation = 0; generation < 4; ++generation) {
        ListenerHandoff::Scope scope(handoff_);
        const uint16_t bound = TCP("127.0.0.1", port);
        ASSERT_NE(bound, 0) << generation;
        ASSERT_NE(UDP(port), 0) << generation;
        port = bound;
        Close();
    }
    EXPECT_EQ(handoff_.Kept(), 2u);
}

// A TCP sibling is the listener's own socket: nothing more to keep.
TEST_F(ListenerHandoffTest, ListenersWithSiblingsAndUDPSocketsAreCarriedToo) {
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
    {
        ListenerHandoff::Scope scope(handoff_);
        tcpPort = TCP("", 0, true);
        udpPort = UDP(0);
        Close();
    }
    ip::udp::socket sender(io_, ip::udp::v4());
    sender.send_to(boost::asio::buffer("kept", 4), {ip::make_address("127.0.0.1"), udpPort});
    {
        ListenerHandoff::Scope scope(handoff_);
        ASSERT_EQ(TCP("", tcpPort, true), tcpPort);
        ASSERT_EQ(UDP(udpPort), udpPort);
        char buffer[8];
        EXPECT_EQ(udp_.back().receive(boost::asio::buffer(buffer)), 4u);
        Close();
    }
    EXPECT_EQ(handoff_.Kept(), 2u);  // no new socket was bound
}

// The same address in another form, on the same port: the kept sockets nobody took make way
// for the new bind, also while their old owners have not closed their descriptors yet (a
// reload waits for them only so long).
TEST_F(ListenerHandoffTest, AnotherAddressFormOnTheSamePortReleasesTheKeptSocket) {
    for (const bool ownersStillOpen : {false, true}) {
        SCOPED_TRACE(ownersStillOpen ? "old owner still open" : "old owner closed");
        uint16_t port = 0;
        {
            ListenerHandoff::Scope scope(handoff_);
            port = TCP("127.0.0.1", 0, true);
            if (!ownersStillOpen) Close();
        }
        {
            ListenerHandoff::Scope scope(handoff_);
            Result<ip::tcp::acceptor> every = ListenTCP(io_, "", port);
            ASSERT_TRUE(every.ok()) << every.error().message;
            EXPECT_EQ(handoff_.Kept(), 1u);
            EXPECT_EQ(acceptedFrom(io_, *every, "127.0.0.1", port), "127.0.0.1");
        }
        Close();
        handoff_.Clear();
    }
}

// Outside a scope nothing is kept: closing the listener frees the port.
TEST_F(ListenerHandoffTest, BindsOutsideAScopeAreNotKept) {
    const uint16_t port = TCP("127.0.0.1", 0);
    Close();
    EXPECT_EQ(handoff_.Kept(), 0u);
    EXPECT_TRUE(ListenTCP(io_, "127.0.0.1", port).ok());
}

}  // namespace
}  // namespace quorvane::net
