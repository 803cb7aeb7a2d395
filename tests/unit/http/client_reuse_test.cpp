// Backend connection reuse (off by default): which requests share a pooled connection, and
// what happens when the backend has closed one.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "internal/platform/http/client_transport.hpp"
#include "internal/platform/http/h1_client_pool.hpp"
#include "tests/support/loopback_peers.hpp"
#include "tests/unit/http/client_test_peers.hpp"

namespace quorvane::http {
namespace {

using namespace testpeers;
using quorvane::testing::TCPPeer;
using quorvane::testing::WriteAll;

const ProxyEnvironment kNoProxies{};

// A backend that answers every request of a connection with its connection number, keeping
// the connection open; the first connection closes unanswered at its request number
// `dropFirstAt` (0: never), as a backend does that gives up on an idle connection just as a
// request arrives. With `bodyApart`, each body follows its head in a write of its own, a
// moment later.
class KeepAliveBackend {
  public:
    explicit KeepAliveBackend(int dropFirstAt = 0, bool bodyApart = false)
        : peer_([this, dropFirstAt, bodyApart](tcp::socket& socket) {
              const int connection = ++connections_;
              asio::streambuf in;
              for (int request = 1;; ++request) {
                  boost::system::error_code ec;
                  const std::size_t n = asio::read_until(socket, in, "\r\n\r\n", ec);
                  if (ec) return;
                  const std::string head(asio::buffers_begin(in.data()),
                                         asio::buffers_begin(in.data()) + n);
                  in.consume(n);
                  if (head.find("Connection: close") != std::string::npos) closeAsked_ = true;
                  if (connection == 1 && request == dropFirstAt) return;
                  const std::string body = "conn " + std::to_string(connection);
                  std::string reply = Reply(200, "OK", body);
                  if (head.starts_with("HEAD ")) reply.resize(reply.size() - body.size());
                  if (bodyApart) {
                      const std::size_t headEnd = reply.size() - body.size();
                      if (!WriteAll(socket, reply.substr(0, headEnd))) return;
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      reply.erase(0, headEnd);
                  }
                  if (!WriteAll(socket, reply)) return;
              }
          }) {}

    std::string Authority() const { return "127.0.0.1:" + std::to_string(peer_.port()); }
    int Connections() const { return connections_; }
    bool CloseAsked() const { return closeAsked_; }

  private:
    std::atomic<int> connections_ = 0;
    std::atomic<bool> closeAsked_ = false;
    TCPPeer peer_;
};

const ClientSettings kReuse = [] {
    ClientSettings s;
    s.proxies = &kNoProxies;
    s.reuse = true;
    return s;
}();

Request requestTo(const std::string& authority, const std::string& method) {
    Request r;
    r.method = method;
    r.scheme = "http";
    r.authority = authority;
    r.target = "/";
    r.host = "shop.example";
    return r;
}

// Runs the requests one after the other on one io_context (one worker's pool) and returns
// each body, or its error.
std::vector<std::string> sendInTurn(const KeepAliveBackend& backend,
                                    const std::vector<std::string>& methods) {
    asio::io_context io;
    std::vector<std::string> out;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            for (const std::string& method : methods) {
                Request r = requestTo(backend.Authority(), method);
                auto res = co_await ClientRoundTrip(r, kReuse);
                if (!res) {
                    out.push_back("error: " + res.error().message);
                    continue;
                }
                if (!res->body) {
                    out.emplace_back();
                    continue;
                }
                auto body = co_await ReadAll(*res->body);
                out.push_back(body ? *body : "error: " + body.error().message);
            }
        },
        [&](std::exception_ptr) { io.stop(); });  // parked connections would keep it running
    io.run();
    return out;
}

TEST(ClientReuse, IdleConnectionsCarryLaterRequestsThatCouldBeSentAgain) {
    KeepAliveBackend backend;
    const auto bodies = sendInTurn(backend, {"GET", "GET", "HEAD", "OPTIONS", "GET"});
    EXPECT_EQ(bodies, (std::vector<std::string>{"conn 1", "conn 1", "", "conn 1", "conn 1"}));
    EXPECT_EQ(backend.Connections(), 1);
    EXPECT_FALSE(backend.CloseAsked());
}

// The body is then read straight from the socket, past the parser; the connection is still
// known to be at the end of its response.
TEST(ClientReuse, ABodyArrivingAfterItsHeadLeavesTheConnectionReusable) {
    KeepAliveBackend backend(0, true);
    const auto bodies = sendInTurn(backend, {"GET", "GET", "GET"});
    EXPECT_EQ(bodies, (std::vector<std::string>{"conn 1", "conn 1", "conn 1"}));
    EXPECT_EQ(backend.Connections(), 1);
}

TEST(ClientReuse, ARequestThatCannotBeSentTwiceGetsANewConnection) {
    KeepAliveBackend backend;
    // The POST leaves its connection to the pool afterwards; the GET takes the newest one.
    const auto bodies = sendInTurn(backend, {"GET", "POST", "DELETE", "GET"});
    EXPECT_EQ(bodies, (std::vector<std::string>{"conn 1", "conn 2", "conn 3", "conn 3"}));
    EXPECT_EQ(backend.Connections(), 3);
}

TEST(ClientReuse, AConnectionClosedUnderTheRequestIsReplacedByANewOne) {
    KeepAliveBackend backend(2);
    const auto bodies = sendInTurn(backend, {"GET", "GET", "GET"});
    EXPECT_EQ(bodies, (std::vector<std::string>{"conn 1", "conn 2", "conn 2"}));
    EXPECT_EQ(backend.Connections(), 2);
}

// The pool hears of it while the connection is parked, not when a request next takes it.
TEST(ClientReuse, AnIdleConnectionTheBackendEndsLeavesThePool) {
    TCPPeer backend([](tcp::socket& socket) {
        asio::streambuf in;
        boost::system::error_code ec;
        asio::read_until(socket, in, "\r\n\r\n", ec);
        if (!ec) WriteAll(socket, Reply(200, "OK", "once"));
    });  // and the connection ends
    asio::io_context io;
    std::string body;
    std::size_t parked = 0;
    std::size_t parkedLater = 1;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            Request r = requestTo("127.0.0.1:" + std::to_string(backend.port()), "GET");
            auto res = co_await ClientRoundTrip(r, kReuse);
            if (!res || !res->body) co_return;
            auto read = co_await ReadAll(*res->body);
            body = read ? *read : read.error().message;
            res->body.reset();
            auto& pool = h1::IdlePool::Of(io);
            parked = pool.Size();
            asio::steady_timer pause(io);
            for (int i = 0; i < 1000 && pool.Size() > 0; ++i) {
                pause.expires_after(std::chrono::milliseconds(10));
                co_await pause.async_wait(asio::use_awaitable);
            }
            parkedLater = pool.Size();
        },
        [&](std::exception_ptr) { io.stop(); });
    io.run();
    EXPECT_EQ(body, "once");
    EXPECT_EQ(parked, 1u);
    EXPECT_EQ(parkedLater, 0u);
}

// The answer could still come on that connection, so it must not carry another request.
TEST(ClientReuse, ARequestGivenUpOnWhileItsAnswerIsAwaitedLeavesNoConnectionParked) {
    std::atomic<int> requests = 0;
    std::atomic<bool> gaveUp = false;
    TCPPeer backend([&](tcp::socket& socket) {
        asio::streambuf in;
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = asio::read_until(socket, in, "\r\n\r\n", ec);
            if (ec) return;
            in.consume(n);
            // The second is answered late: only once given up on, or when that never happens.
            if (++requests == 2) {
                for (int i = 0; i < 1000 && !gaveUp; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            if (!WriteAll(socket, Reply(200, "OK", requests == 1 ? "first" : "late"))) return;
        }
    });
    const std::string authority = "127.0.0.1:" + std::to_string(backend.port());
    asio::io_context io;
    asio::cancellation_signal giveUp;
    std::string first, second;
    std::size_t parked = 1;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            Request r = requestTo(authority, "GET");
            auto res = co_await ClientRoundTrip(r, kReuse);
            if (!res || !res->body) co_return;
            auto body = co_await ReadAll(*res->body);
            first = body ? *body : body.error().message;
            res->body.reset();
            Request again = requestTo(authority, "GET");
            second = co_await asio::co_spawn(
                io,
                [&]() -> Task<std::string> {
                    auto answer = co_await ClientRoundTrip(again, kReuse);
                    co_return answer ? "answered" : answer.error().message;
                },
                asio::bind_cancellation_slot(giveUp.slot(), asio::use_awaitable));
            parked = h1::IdlePool::Of(io).Size();
        },
        [&](std::exception_ptr) { io.stop(); });
    // Given up on once the backend has it (or after a generous limit).
    asio::steady_timer watch(io);
    int polls = 0;
    std::function<void()> poll = [&] {
        if (requests == 2 || ++polls > 1000) {
            giveUp.emit(asio::cancellation_type::terminal);
            gaveUp = true;
            return;
        }
        watch.expires_after(std::chrono::milliseconds(5));
        watch.async_wait([&](boost::system::error_code) { poll(); });
    };
    poll();
    io.run();
    EXPECT_EQ(first, "first");
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(second, "context canceled");
    EXPECT_EQ(parked, 0u);
}

}  // namespace
}  // namespace quorvane::http
