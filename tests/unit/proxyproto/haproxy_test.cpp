// HAProxy parses the headers we write and reports the addresses it took from them.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "internal/platform/proxyproto/send_header.hpp"
#include "tests/unit/proxyproto/haproxy_peer.hpp"

namespace quorvane::proxyproto {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

Address at(std::string_view ip, uint16_t port) {
    return {asio::ip::make_address(ip), port};
}

class HAProxyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peer = new testing::HAProxyPeer(); }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }

    tcp::socket Connect() {
        tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), peer->port()});
        return socket;
    }

    Status Send(tcp::socket& socket, std::uint8_t version, const Address& source,
                const Address& destination) {
        auto sent =
            asio::co_spawn(io, SendHeader(socket, version, source, destination), asio::use_future);
        io.restart();
        io.run();
        return sent.get();
    }

    // Sends one request after whatever was written and returns the whole answer.
    // A peer that refused the header may already have reset the connection: no answer then.
    static std::string Ask(tcp::socket& socket) {
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(std::string_view("GET / HTTP/1.0\r\nHost: t\r\n\r\n")),
                    ec);
        std::string answer;
        asio::read(socket, asio::dynamic_buffer(answer), ec);
        return answer;
    }

    static std::string Body(const std::string& answer) {
        const std::size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? "" : answer.substr(end + 4);
    }

    static testing::HAProxyPeer* peer;
    asio::io_context io;
};

testing::HAProxyPeer* HAProxyTest::peer = nullptr;

TEST_F(HAProxyTest, SeesTheAddressesOfBothVersions) {
    struct Case {
        std::uint8_t version;
        Address source, destination;
        std::string seen;
    };
    const Case cases[] = {
        {1, at("192.0.2.10", 51000), at("198.51.100.1", 80),
         "src=192.0.2.10 sport=51000 dst=198.51.100.1 dport=80"},
        {2, at("192.0.2.10", 51000), at("198.51.100.1", 80),
         "src=192.0.2.10 sport=51000 dst=198.51.100.1 dport=80"},
        {1, at("2001:db8::10", 40000), at("2001:db8::1", 8443),
         "src=2001:db8::10 sport=40000 dst=2001:db8::1 dport=8443"},
        {2, at("2001:db8::10", 40000), at("2001:db8::1", 8443),
         "src=2001:db8::10 sport=40000 dst=2001:db8::1 dport=8443"},
        {1, at("::ffff:203.0.113.7", 1234), at("::ffff:127.0.0.1", 9000),
         "src=203.0.113.7 sport=1234 dst=127.0.0.1 dport=9000"},
        {2, at("::ffff:203.0.113.7", 1234), at("::ffff:127.0.0.1", 9000),
         "src=203.0.113.7 sport=1234 dst=127.0.0.1 dport=9000"},
        {2, at("2001:db8::10", 7), at("198.51.100.1", 8),
         "src=2001:db8::10 sport=7 dst=::ffff:198.51.100.1 dport=8"},
    };
    for (const Case& c : cases) {
        tcp::socket socket = Connect();
        const Status sent = Send(socket, c.version, c.source, c.destination);
        ASSERT_TRUE(sent.ok()) << sent.error().message;
        const std::string answer = Ask(socket);
        EXPECT_EQ(Body(answer), c.seen) << "version " << int(c.version) << "\n" << answer;
    }
}

// Shows that the peer really checks the header: without a valid one it answers nothing.
TEST_F(HAProxyTest, ConnectionWithoutAValidHeaderGetsNoAnswer) {
    for (std::string_view bad : {"", "PROXY TCP4 bogus\r\n"}) {
        tcp::socket socket = Connect();
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(bad), ec);
        EXPECT_EQ(Ask(socket), "") << bad;
    }
}

TEST_F(HAProxyTest, SendFailsWithoutWritingOnABadVersionAndOnAClosedConnection) {
    tcp::socket socket = Connect();
    const Status bad = Send(socket, 3, at("127.0.0.1", 1), at("127.0.0.1", 2));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "proxy protocol: unknown version 3");
    // Nothing went out, so a valid header still works on the same connection.
    ASSERT_TRUE(Send(socket, 1, at("127.0.0.1", 1), at("127.0.0.1", 2)).ok());
    EXPECT_EQ(Body(Ask(socket)), "src=127.0.0.1 sport=1 dst=127.0.0.1 dport=2");

    // Our own listener keeps its end open, so the peer address is still known.
    tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket closed(io);
    closed.connect(listener.local_endpoint());
    tcp::socket accepted = listener.accept();
    closed.shutdown(tcp::socket::shutdown_send);
    const Status late = Send(closed, 2, at("127.0.0.1", 1), at("127.0.0.1", 2));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message,
              "write tcp 127.0.0.1:" + std::to_string(listener.local_endpoint().port()) +
                  ": write: Broken pipe");
}

}  // namespace
}  // namespace quorvane::proxyproto
