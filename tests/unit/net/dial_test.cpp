/*
 * Dials TCP and UDP peers on loopback and checks both the working socket and the exact error text.
 * The runner's thread drives each dial coroutine while the test thread blocks for its result, then
 * uses the returned socket directly. Listeners bind port 0 and the test reads back the port the
 * system chose, so no fixed port has to be free.
 */
#include "internal/platform/net/dial.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "internal/platform/net/listen.hpp"
#include "tests/support/quorvane_process.hpp"
#include "tests/unit/net/io_runner.hpp"

namespace quorvane::net {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

TEST(DialTCP, ConnectsWithNoDelay) {
    testing::IoRunner runner;
    for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
        Result<ip::tcp::acceptor> listener = ListenTCP(runner.io(), host, 0);
        ASSERT_TRUE(listener.ok()) << listener.error().message;
        const uint16_t port = listener->local_endpoint().port();
        Result<ip::tcp::socket> socket = runner.Run(DialTCP(runner.io(), host, port, 5s));
        ASSERT_TRUE(socket.ok()) << host << ": " << socket.error().message;
        ip::tcp::no_delay noDelay;
        socket->get_option(noDelay);
        EXPECT_TRUE(noDelay.value());
        // Also shows that localhost was dialled in the address family the listener had bound.
        EXPECT_EQ(socket->remote_endpoint(), listener->local_endpoint());
    }
}

TEST(DialTCP, FailuresNameTheAddressAndCause) {
    testing::IoRunner runner;
    // Nothing listens there (picked below the range that outgoing connections take from).
    const std::string refusedPort = std::to_string(quorvane::testing::FreePort());
    struct Case {
        std::string host;
        int64_t port;
        std::string error;
    };
    // The message tells how far the dial got: a refused connection names address and port, while a
    // failed lookup names only the host. Port 65536 is one past the largest, and the wide port
    // type lets it arrive without wrapping to 0.
    const std::vector<Case> cases = {
        {"127.0.0.1", std::stoi(refusedPort),
         "dial tcp 127.0.0.1:" + refusedPort + ": connect: Connection refused"},
        {"nohost.invalid", 80, "dial tcp: lookup nohost.invalid: no such host"},
        {"127.0.0.1", 65536, "dial tcp 127.0.0.1:65536: invalid port"},
        {"::1", 80, "dial tcp: address ::1:80: too many colons in address"},
    };
    for (const Case& c : cases) {
        Result<ip::tcp::socket> socket = runner.Run(DialTCP(runner.io(), c.host, c.port, 5s));
        ASSERT_FALSE(socket.ok()) << c.host;
        EXPECT_EQ(socket.error().message, c.error);
    }
}

TEST(DialTCP, PeerThatNeverAnswersTimesOut) {
    testing::IoRunner runner;
    // A listener that never accepts and has a full queue drops further SYNs unanswered.
    ip::tcp::acceptor silent(runner.io(), ip::tcp::v4());
    silent.bind({ip::make_address("127.0.0.1"), 0});
    silent.listen(0);
    const uint16_t port = silent.local_endpoint().port();
    // These connections use up the listener's queue before the dial under test starts. They must
    // stay open until it has timed out, and their own results do not matter.
    std::vector<ip::tcp::socket> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.emplace_back(runner.io(), ip::tcp::v4());
        fillers.back().async_connect(silent.local_endpoint(), [](boost::system::error_code) {});
    }
    // The short limit keeps the test quick, as the system's own connect timeout is far longer.
    Result<ip::tcp::socket> socket = runner.Run(DialTCP(runner.io(), "127.0.0.1", port, 200ms));
    ASSERT_FALSE(socket.ok());
    EXPECT_EQ(socket.error().message,
              "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
    // The fillers may still have connects pending on the runner's thread, and a socket must not be
    // used from two threads at once, so they are closed there. Waiting for the future keeps the
    // captured vector alive until that is done.
    boost::asio::post(runner.io(), boost::asio::use_future([&] {
                          for (auto& filler : fillers) filler.close();
                      }))
        .get();
}

TEST(DialUDP, SendsToTheResolvedPeer) {
    testing::IoRunner runner;
    Result<ip::udp::socket> listener = ListenUDP(runner.io(), "127.0.0.1", 0);
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    const uint16_t port = listener->local_endpoint().port();
    for (std::string_view host : {"127.0.0.1", "localhost"}) {
        Result<ip::udp::socket> socket = runner.Run(DialUDP(runner.io(), host, port));
        ASSERT_TRUE(socket.ok()) << socket.error().message;
        // The host name doubles as the payload, so a datagram left over from the previous round
        // would not match.
        socket->send(boost::asio::buffer(host));
        char got[32];
        ip::udp::endpoint sender;
        const std::size_t n = listener->receive_from(boost::asio::buffer(got), sender);
        EXPECT_EQ(std::string_view(got, n), host);
        // The sender's address proves that the datagram came from this socket.
        EXPECT_EQ(sender, socket->local_endpoint());
    }
}

TEST(DialUDP, UnresolvableHostFails) {
    testing::IoRunner runner;
    Result<ip::udp::socket> socket = runner.Run(DialUDP(runner.io(), "nohost.invalid", 53));
    ASSERT_FALSE(socket.ok());
    EXPECT_EQ(socket.error().message, "dial udp: lookup nohost.invalid: no such host");
}

}  // namespace
}  // namespace quorvane::net
