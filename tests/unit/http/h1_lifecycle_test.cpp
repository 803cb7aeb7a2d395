// Protocol switches and graceful shutdown of the HTTP/1.1 server behind the reverse proxy.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>

#include "tests/unit/http/proxy_server_fixture.hpp"

namespace quorvane::http::proxytest {
namespace {

// A backend connection after a 101 that sends back whatever it receives, and ends its
// sending once ours has ended.
class EchoStream final : public ByteStream {
  public:
    Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
        while (queue_.empty() && !ended_) {
            timer_ = std::make_shared<boost::asio::steady_timer>(
                co_await boost::asio::this_coro::executor,
                std::chrono::steady_clock::time_point::max());
            co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        std::size_t n = 0;
        while (n < buf.size() && !queue_.empty()) {
            buf[n++] = queue_.front();
            queue_.pop_front();
        }
        co_return n;
    }
    Task<Status> Write(std::span<const std::uint8_t> data) override {
        queue_.insert(queue_.end(), data.begin(), data.end());
        wake();
        co_return Status{};
    }
    Task<Status> ShutdownWrite() override {
        ended_ = true;
        wake();
        co_return Status{};
    }

  private:
    void wake() {
        if (timer_) timer_->cancel();
    }
    std::deque<std::uint8_t> queue_;
    bool ended_ = false;
    std::shared_ptr<boost::asio::steady_timer> timer_;
};

ScriptedTransport::Script SwitchTo(std::string protocol) {
    return [protocol](Request& request, ScriptedTransport& self) -> Task<Result<Response>> {
        co_await self.Record(request);
        Response response;
        response.status = 101;
        response.headers.Add("Connection", "Upgrade");
        response.headers.Add("Upgrade", protocol);
        response.headers.Add("Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        response.upgraded = std::make_unique<EchoStream>();
        co_return response;
    };
}

const char* kUpgradeRequest =
    "GET /chat HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\n"
    "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

TEST(H1Upgrade, JoinsBothConnectionsAfterTheSameProtocolIsSwitchedTo) {
    ProxyServer server;
    server.transport().script = SwitchTo("websocket");
    RawClient client(server.port());
    client.Send(kUpgradeRequest);
    std::string head = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: "), std::string::npos) << head;

    Seen seen = server.transport().WaitSeen(1);
    EXPECT_EQ(seen.headers.Get("Connection"), "Upgrade");
    EXPECT_EQ(seen.headers.Get("Upgrade"), "websocket");
    EXPECT_EQ(seen.headers.Get("Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");

    client.Send("frame-one");
    EXPECT_EQ(client.ReadUntil("frame-one"), "frame-one");
    client.Send("frame-two");
    // Our half close travels to the backend; its end travels back, nothing in flight lost.
    client.ShutdownSend();
    EXPECT_EQ(client.ReadToClose(), "frame-two");
}

TEST(H1Upgrade, ADifferentProtocolFromTheBackendIsAnError) {
    ProxyServer server;
    server.transport().script = SwitchTo("h2c");
    RawClient client(server.port());
    client.Send(kUpgradeRequest);
    EXPECT_EQ(client.ReadUntil("bad gateway").rfind("HTTP/1.1 502", 0), 0u);
    auto errors = server.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message,
              "backend tried to switch protocol \"h2c\" when \"websocket\" was requested");
}

// A backend that never answers "/slow" and tells when that exchange is cancelled; the echo
// for anything else.
ScriptedTransport::Script HangsOnSlow(std::shared_ptr<Gate> gate,
                                      std::shared_ptr<std::promise<void>> cancelled) {
    return [gate, cancelled](Request& request, ScriptedTransport& self) -> Task<Result<Response>> {
        if (request.target != "/slow") co_return co_await ScriptedTransport::Echo(request, self);
        try {
            co_await gate->Pass();
        } catch (const boost::system::system_error&) {
            cancelled->set_value();
            throw;
        }
        co_return Error{"not reached"};
    };
}

// A proxy whose backend hangs on "/slow" until that exchange is cancelled.
struct SlowExchange {
    SlowExchange() { server.transport().script = HangsOnSlow(gate, cancelled); }
    bool Cancelled() {
        return cancelled->get_future().wait_for(std::chrono::seconds(20)) ==
               std::future_status::ready;
    }
    ProxyServer server;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<std::promise<void>> cancelled = std::make_shared<std::promise<void>>();
};

TEST(H1ClientGone, CancelsTheExchangeBeforeTheHeadArrives) {
    SlowExchange slow;
    {
        RawClient client(slow.server.port());
        client.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
        slow.gate->WaitArrived();
    }  // the client goes away
    EXPECT_TRUE(slow.Cancelled());
}

// The wait that watched the first exchange is the one that sees the second request come;
// the second exchange is watched as well.
TEST(H1ClientGone, CancelsALaterExchangeOnAKeptAliveConnection) {
    SlowExchange slow;
    {
        RawClient client(slow.server.port());
        client.Send("GET /fast HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_NE(client.ReadUntil("ok").find("200 OK"), std::string::npos);
        client.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
        slow.gate->WaitArrived();
    }  // the client goes away
    EXPECT_TRUE(slow.Cancelled());
}

// The end of the client's stream counts whether it comes with the request, in the same read,
// or later while the connection waits for the next request.
TEST(H1ClientGone, AHalfCloseRightAfterTheRequestCancelsTheExchange) {
    SlowExchange slow;
    RawClient client(slow.server.port());
    // Corked, the request and the end leave in one segment: the server finds both at once.
    const int cork = 1;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    client.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
    client.ShutdownSend();
    EXPECT_TRUE(slow.Cancelled());
}

TEST(H1ClientGone, AnIdleConnectionClosesOnTheClientsHalfClose) {
    ProxyServer server;
    RawClient client(server.port());
    client.Send("GET /fast HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(client.ReadUntil("ok").find("200 OK"), std::string::npos);
    client.ShutdownSend();
    EXPECT_TRUE(client.WaitClosed());  // long before the idle limit
}

TEST(H1ClientGone, PipelinedRequestsAreNotTakenForAGoneClient) {
    ProxyServer server;
    auto gate = std::make_shared<Gate>();
    server.transport().script = EchoAfter(gate);
    RawClient client(server.port());
    client.Send("GET /1 HTTP/1.1\r\nHost: a\r\n\r\n");
    gate->WaitArrived();
    client.Send("GET /2 HTTP/1.1\r\nHost: a\r\n\r\n");  // arrives while /1 waits
    gate->Open();
    EXPECT_NE(client.ReadUntil("ok").find("200 OK"), std::string::npos);
    EXPECT_NE(client.ReadUntil("ok").find("200 OK"), std::string::npos);
    EXPECT_EQ(server.transport().WaitSeen(2).url, "http://backend.test:80/2");
}

TEST(H1Shutdown, ClosesTheListenerAndIdleConnectionsAndDrainsRequestsInFlight) {
    ProxyServer server;
    auto gate = std::make_shared<Gate>();
    server.transport().script = [gate](Request& request,
                                       ScriptedTransport& self) -> Task<Result<Response>> {
        if (request.target == "/slow") co_await gate->Pass();
        co_return co_await ScriptedTransport::Echo(request, self);
    };
    RawClient idle(server.port());
    idle.Send("GET /fast HTTP/1.1\r\nHost: a\r\n\r\n");
    idle.ReadUntil("ok");  // now idle, kept alive
    RawClient busy(server.port());
    busy.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
    gate->WaitArrived();

    server.Shutdown();
    EXPECT_EQ(server.WaitResult().error().message, kServerClosed);
    EXPECT_FALSE(RawClient(server.port()).connected());
    EXPECT_TRUE(idle.AtEnd());
    EXPECT_FALSE(server.Drained());

    gate->Open();
    std::string reply = busy.ReadToClose();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
    server.WaitDrained();
}

TEST(H1Shutdown, DoesNotWaitForSwitchedConnections) {
    ProxyServer server;
    server.transport().script = SwitchTo("websocket");
    RawClient client(server.port());
    client.Send(kUpgradeRequest);
    client.ReadUntil("\r\n\r\n");
    server.Shutdown();
    server.WaitDrained();  // returns although the joined connection is still open
    client.Send("still-here");
    EXPECT_EQ(client.ReadUntil("still-here"), "still-here");
}

// A client that connects to port() speaks through `upstream`, a connection made before:
// bytes go both ways until either side ends.
class Splice {
  public:
    explicit Splice(int upstream) : upstream_(upstream) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Splice() {
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

  private:
    void run() {
        pollfd incoming{listener_, POLLIN, 0};
        if (::poll(&incoming, 1, 60000) != 1) return;
        const int client = ::accept(listener_, nullptr, nullptr);
        std::array<pollfd, 2> ends{{{client, POLLIN, 0}, {upstream_, POLLIN, 0}}};
        std::array<char, 16384> buf;
        for (bool open = true; open && ::poll(ends.data(), ends.size(), 60000) > 0;) {
            for (std::size_t i = 0; i < ends.size() && open; ++i) {
                if (ends[i].revents == 0) continue;
                const ssize_t n = ::read(ends[i].fd, buf.data(), buf.size());
                open = n > 0 && ::send(ends[1 - i].fd, buf.data(), static_cast<std::size_t>(n),
                                       MSG_NOSIGNAL) == n;
            }
        }
        ::close(client);
    }

    int upstream_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Connections accepted before a shutdown whose clients speak only afterwards: their first
// request is on the way, so each is answered once and then closed.
TEST(H1Shutdown, ANewConnectionGetsItsFirstRequestAnswered) {
    ProxyServer server;
    RawClient fresh(server.port());
    RawClient other(server.port());
    other.Send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n");
    other.ReadUntil("ok");  // accepted after `fresh`, so `fresh` has been accepted too
    server.Shutdown();
    EXPECT_TRUE(other.AtEnd());  // idle after its request
    fresh.Send("GET /late HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string reply = fresh.ReadToClose();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
    server.WaitDrained();
}

TEST(TLSShutdown, ANewConnectionGetsItsFirstRequestAnsweredOverEitherProtocol) {
    // Over HTTP/2 the request reaches a session that began after the shutdown.
    for (const std::string client : {"nghttp", "curl -sk --http1.1 --max-time 60"}) {
        ProxyServer server(TestTLS());
        const std::string base = "https://127.0.0.1:";
        RawClient fresh(server.port());  // its handshake waits for the client below
        ASSERT_EQ(
            RunCommand("timeout 60 nghttp '" + base + std::to_string(server.port()) + "/first'")
                .output,
            "ok");  // accepted after `fresh`
        server.Shutdown();
        Splice splice(fresh.fd());
        EXPECT_EQ(RunCommand("timeout 60 " + client + " '" + base + std::to_string(splice.port()) +
                             "/late'")
                      .output,
                  "ok")
            << client;
        server.WaitDrained();
    }
}

TEST(H2Shutdown, LetsOpenStreamsFinish) {
    ProxyServer server(TestTLS());
    auto gate = std::make_shared<Gate>();
    server.transport().script = EchoAfter(gate);
    auto client = std::async(std::launch::async, [&] {
        return RunCommand("timeout 60 nghttp 'https://127.0.0.1:" + std::to_string(server.port()) +
                          "/slow'");
    });
    gate->WaitArrived();
    server.Shutdown();
    EXPECT_EQ(server.WaitResult().error().message, kServerClosed);
    EXPECT_FALSE(server.Drained());
    gate->Open();
    EXPECT_EQ(client.get().output, "ok");
    server.WaitDrained();
}

}  // namespace
}  // namespace quorvane::http::proxytest
