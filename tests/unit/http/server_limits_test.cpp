// The servers' time limits, set short: a silent TLS connection, a slow request head and an
// idle connection are closed (HTTP/2 with GOAWAY), while a response or a request body that
// takes longer than every limit goes on.

#include "internal/platform/http/server_limits.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "tests/unit/http/proxy_server_fixture.hpp"

namespace quorvane::http::proxytest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;

ServerLimits Short() {
    ServerLimits limits;
    limits.tlsHandshake = milliseconds(300);
    limits.header = milliseconds(300);
    limits.idle = milliseconds(300);
    return limits;
}

TEST(ServerLimits, SilentAndSlowClientsAreClosed) {
    ProxyServer server(nullptr, Short());
    {
        RawClient silent(server.port());
        EXPECT_TRUE(silent.WaitClosed());  // no byte of a head: closed without an answer
    }
    {
        RawClient slow(server.port());
        slow.Send("GET / HTTP/1.1\r\nHost: a\r\n");  // the head never ends
        const std::string reply = slow.ReadToClose();
        EXPECT_EQ(reply.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    }
    {
        RawClient idle(server.port());
        idle.Send("GET /one HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_NE(idle.ReadUntil("ok").find("200 OK"), std::string::npos);
        EXPECT_TRUE(idle.WaitClosed());  // kept alive, then closed when idle too long
    }
    EXPECT_EQ(server.transport().SeenCount(), 1u);
}

TEST(ServerLimits, ASilentTLSConnectionIsClosedAfterTheHandshakeLimit) {
    ProxyServer server(TestTLS(), Short());
    RawClient silent(server.port());
    EXPECT_TRUE(silent.WaitClosed());
    RawClient stalled(server.port());
    stalled.Send(std::string("\x16\x03\x01\x00\x05", 5));  // a record header, then nothing
    EXPECT_TRUE(stalled.WaitClosed());
}

// The limits govern waiting for a request, not serving one: an answer that takes longer than
// all of them, and a body that pauses as long, arrive whole.
TEST(ServerLimits, ResponsesAndBodiesInFlightHaveNoLimit) {
    auto gate = std::make_shared<Gate>();
    ProxyServer server(nullptr, Short());
    auto poll = EchoAfter(gate);
    server.transport().script = [poll](Request& request, ScriptedTransport& self) {
        return request.target == "/poll" ? poll(request, self)
                                         : ScriptedTransport::Echo(request, self);
    };
    RawClient longPoll(server.port());
    longPoll.Send("GET /poll HTTP/1.1\r\nHost: a\r\n\r\n");
    gate->WaitArrived();
    RawClient upload(server.port());
    upload.Send("PUT /up HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nabc");
    // A silent connection opened after both is closed by its limit: both have waited past
    // every limit by then (the upload's body read in the middle).
    RawClient witness(server.port());
    EXPECT_TRUE(witness.WaitClosed());
    upload.Send("def");
    gate->Open();
    EXPECT_NE(longPoll.ReadUntil("ok").find("200 OK"), std::string::npos);
    EXPECT_NE(upload.ReadUntil("ok").find("200 OK"), std::string::npos);
    std::vector<std::string> bodies;
    for (std::size_t i = 1; i <= 2; ++i) bodies.push_back(server.transport().WaitSeen(i).body);
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), "abcdef"), bodies.end());
}

// The frame types an HTTP/2 client that only says hello gets until the server closes.
std::vector<int> FramesOfAnIdleHTTP2Connection(uint16_t port) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    static const unsigned char kH2[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx.native_handle(), kH2, sizeof kH2);
    asio::ssl::stream<tcp::socket> tls(io, ctx);
    tls.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{20, 0};
    ::setsockopt(tls.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    tls.handshake(asio::ssl::stream_base::client);
    const std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                              std::string("\0\0\0\x04\0\0\0\0\0", 9);  // empty SETTINGS
    asio::write(tls, asio::buffer(hello));
    std::vector<int> types;
    for (;;) {
        std::array<std::uint8_t, 9> head{};
        boost::system::error_code ec;
        asio::read(tls, asio::buffer(head), ec);
        if (ec) break;
        types.push_back(head[3]);
        std::vector<std::uint8_t> payload((head[0] << 16) | (head[1] << 8) | head[2]);
        asio::read(tls, asio::buffer(payload), ec);
        if (ec) break;
    }
    return types;
}

TEST(ServerLimits, AnIdleHTTP2ConnectionGetsGoawayAndCloses) {
    ProxyServer server(TestTLS(), Short());
    const auto types = FramesOfAnIdleHTTP2Connection(server.port());
    EXPECT_NE(std::find(types.begin(), types.end(), 0x7), types.end()) << types.size();
}

}  // namespace
}  // namespace quorvane::http::proxytest
