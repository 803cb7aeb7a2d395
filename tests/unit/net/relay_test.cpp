#include "internal/platform/net/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "internal/platform/net/buffer_pool.hpp"
#include "internal/platform/net/dial.hpp"
#include "internal/platform/net/listen.hpp"
#include "tests/unit/net/io_runner.hpp"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

struct Connected {
    tcp::socket near;  // on nearIo
    tcp::socket far;   // on farIo
};

Connected connectPair(asio::io_context& nearIo, asio::io_context& farIo) {
    tcp::acceptor acceptor(farIo, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket near(nearIo);
    near.connect(acceptor.local_endpoint());
    return {std::move(near), acceptor.accept()};
}

std::string pattern(std::size_t size, char seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7 + i / 4093);
    return out;
}

awaitable<std::string> readToEnd(tcp::socket& socket) {
    std::string got;
    // Ends on end of stream or on a reset; either way `got` holds what arrived.
    co_await asio::async_read(socket, asio::dynamic_buffer(got),
                              asio::as_tuple(asio::use_awaitable));
    co_return got;
}

awaitable<void> writeThenShutdown(tcp::socket& socket, const std::string& data) {
    co_await asio::async_write(socket, asio::buffer(data), asio::use_awaitable);
    socket.shutdown(tcp::socket::shutdown_send);
}

// Sends `data` and half-closes while reading everything the other side sends.
awaitable<std::string> exchange(tcp::socket& socket, const std::string& data) {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (writeThenShutdown(socket, data) && readToEnd(socket));
}

// Reads the whole request, then sends the reply and half-closes.
awaitable<std::string> answerAfterRequest(tcp::socket& socket, const std::string& reply) {
    std::string got = co_await readToEnd(socket);
    co_await writeThenShutdown(socket, reply);
    co_return got;
}

// Takes one byte, then resets the connection.
awaitable<void> resetAfterFirstByte(tcp::socket& socket) {
    char byte;
    co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::use_awaitable);
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
}

// The relay's sockets: plain ones, or made as the server makes them (the client's accepted
// on a listener from ListenTCP, with the options it passes on; the backend's from DialTCP).
enum class Sockets { Plain, Server };

// A client and a backend on `peers`, joined by a relay running on `relayIo`.
class RelayTest : public ::testing::TestWithParam<Sockets> {
  protected:
    RelayTest() : clientSide(clientPair()), backendSide(backendPair()) {}

    Connected clientPair() {
        if (GetParam() == Sockets::Plain) return connectPair(peers.io(), relayIo.io());
        Result<tcp::acceptor> listener = ListenTCP(relayIo.io(), "127.0.0.1", 0);
        tcp::socket client(peers.io());
        client.connect(listener->local_endpoint());
        return {std::move(client), listener->accept()};
    }
    Connected backendPair() {
        if (GetParam() == Sockets::Plain) return connectPair(relayIo.io(), peers.io());
        tcp::acceptor acceptor(peers.io(), {asio::ip::make_address("127.0.0.1"), 0});
        Result<tcp::socket> dialled =
            relayIo.Run(DialTCP(relayIo.io(), "127.0.0.1", acceptor.local_endpoint().port(),
                                std::chrono::seconds(5), false));
        return {std::move(*dialled), acceptor.accept()};
    }

    std::future<void> StartRelay() {
        return asio::co_spawn(relayIo.io(), Relay(clientSide.far, backendSide.near),
                              asio::use_future);
    }
    tcp::socket& client() { return clientSide.near; }
    tcp::socket& backend() { return backendSide.far; }
    bool relaySocketsClosed() { return !clientSide.far.is_open() && !backendSide.near.is_open(); }

    testing::IoRunner relayIo;
    testing::IoRunner peers;
    Connected clientSide;
    Connected backendSide;
};

TEST_P(RelayTest, LargePayloadsBothWaysArriveByteExact) {
    const std::string up = pattern(8 << 20, 'a');
    const std::string down = pattern(6 << 20, 'k');
    auto relay = StartRelay();
    auto fromBackend = asio::co_spawn(peers.io(), exchange(client(), up), asio::use_future);
    auto fromClient = asio::co_spawn(peers.io(), exchange(backend(), down), asio::use_future);
    const std::string backendGot = fromClient.get();
    const std::string clientGot = fromBackend.get();
    EXPECT_TRUE(backendGot == up) << "backend got " << backendGot.size() << " of " << up.size();
    EXPECT_TRUE(clientGot == down) << "client got " << clientGot.size() << " of " << down.size();
    relay.get();
    EXPECT_TRUE(relaySocketsClosed());
}

// The client sends its request and shuts down its write side; the backend answers only
// after it has seen the end of the request. The whole answer must still arrive.
TEST_P(RelayTest, HalfCloseKeepsTheOtherDirectionFlowing) {
    const std::string request = "request body\n";
    const std::string reply = pattern(4 << 20, 'r');
    auto relay = StartRelay();
    auto clientGot = asio::co_spawn(peers.io(), exchange(client(), request), asio::use_future);
    auto backendGot =
        asio::co_spawn(peers.io(), answerAfterRequest(backend(), reply), asio::use_future);
    EXPECT_EQ(backendGot.get(), request);
    const std::string answer = clientGot.get();
    EXPECT_EQ(answer.size(), reply.size());
    EXPECT_TRUE(answer == reply);
    relay.get();
    EXPECT_TRUE(relaySocketsClosed());
}

// What the client sent before the relay started, with its end or without, is relayed whole
// (nothing, a short request, more than one copy buffer), and the client gets the answer.
TEST_P(RelayTest, BytesSentBeforeTheRelayStartsArriveWhole) {
    const std::string reply = "answer\n";
    for (const std::size_t size : {std::size_t{0}, std::size_t{100}, kCopyBufferBytes + 7}) {
        for (const bool ended : {true, false}) {
            SCOPED_TRACE(std::to_string(size) + (ended ? " bytes, then the end" : " bytes"));
            Connected front = clientPair(), back = backendPair();
            const std::string request = pattern(size, 'q');
            asio::write(front.near, asio::buffer(request));
            if (ended) front.near.shutdown(tcp::socket::shutdown_send);
            auto relay =
                asio::co_spawn(relayIo.io(), Relay(front.far, back.near), asio::use_future);
            std::string got(size, '\0');
            asio::read(back.far, asio::buffer(got));
            EXPECT_TRUE(got == request) << "backend got other bytes";
            if (!ended) front.near.shutdown(tcp::socket::shutdown_send);
            EXPECT_EQ(
                asio::co_spawn(peers.io(), answerAfterRequest(back.far, reply), asio::use_future)
                    .get(),
                "");
            EXPECT_EQ(asio::co_spawn(peers.io(), readToEnd(front.near), asio::use_future).get(),
                      reply);
            relay.get();
        }
    }
}

// The backend answers and ends its side before the relay first reads it, so its bytes and its
// end come in one read (or, past one copy buffer, the end with the last bytes): the client gets
// the whole answer and then the end, and what it sends afterwards still reaches the backend.
TEST_P(RelayTest, AnEndRightBehindTheBytesKeepsTheOtherDirectionFlowing) {
    const std::string late = "sent after the answer\n";
    for (const std::size_t size : {std::size_t{100}, kCopyBufferBytes + 7}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        Connected front = clientPair(), back = backendPair();
        const std::string reply = pattern(size, 'b');
        asio::write(back.far, asio::buffer(reply));
        back.far.shutdown(tcp::socket::shutdown_send);
        auto relay = asio::co_spawn(relayIo.io(), Relay(front.far, back.near), asio::use_future);
        EXPECT_TRUE(asio::co_spawn(peers.io(), readToEnd(front.near), asio::use_future).get() ==
                    reply)
            << "client got other bytes";
        asio::write(front.near, asio::buffer(late));
        front.near.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(asio::co_spawn(peers.io(), readToEnd(back.far), asio::use_future).get(), late);
        relay.get();
    }
}

// A reset by the backend ends the relay at once and closes both sides, although the
// client is still sending.
TEST_P(RelayTest, ErrorOnOneSideEndsBoth) {
    auto relay = StartRelay();
    auto backendDone = asio::co_spawn(peers.io(), resetAfterFirstByte(backend()), asio::use_future);
    asio::write(client(), asio::buffer(std::string("x")));
    backendDone.get();
    relay.get();
    EXPECT_TRUE(relaySocketsClosed());
    std::string rest = asio::co_spawn(peers.io(), readToEnd(client()), asio::use_future).get();
    EXPECT_TRUE(rest.empty());
}

// The backend speaks first, into a relay already waiting on both sides, and the exchange
// goes on from there.
TEST_P(RelayTest, BackendMaySpeakFirst) {
    const std::string banner = "220 ready\r\n", request = "HELO x\r\n", reply = "250 ok\r\n";
    auto relay = StartRelay();
    asio::write(backend(), asio::buffer(banner));
    std::string got(banner.size(), '\0');
    asio::read(client(), asio::buffer(got));
    EXPECT_EQ(got, banner);
    auto clientGot = asio::co_spawn(peers.io(), exchange(client(), request), asio::use_future);
    auto backendGot =
        asio::co_spawn(peers.io(), answerAfterRequest(backend(), reply), asio::use_future);
    EXPECT_EQ(backendGot.get(), request);
    EXPECT_EQ(clientGot.get(), reply);
    relay.get();
    EXPECT_TRUE(relaySocketsClosed());
}

INSTANTIATE_TEST_SUITE_P(Kinds, RelayTest, ::testing::Values(Sockets::Plain, Sockets::Server),
                         [](const auto& info) {
                             return info.param == Sockets::Plain ? "Plain" : "Server";
                         });

}  // namespace
}  // namespace quorvane::net
