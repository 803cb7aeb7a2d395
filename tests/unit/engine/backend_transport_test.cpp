/*
 * Drives backendTransport against loopback peers and checks what reaches the wire, what the
 * metrics record and how the connection counts move. A test builds a request with directed(),
 * passes it through send(), then reads the peer's record or the counters. The metrics are reached
 * through the global Metrics() and keyed by load balancer ID, so each test uses IDs of its own;
 * sharing one would mix their counts.
 */
#include "internal/engine/backend_transport.hpp"

#include <gtest/gtest.h>

#include "internal/engine/metrics.hpp"
#include "tests/unit/http/client_test_peers.hpp"

namespace quorvane::engine {
namespace {

using namespace http::testpeers;
namespace ip = boost::asio::ip;

struct Counted {
    uint64_t requests, errors;
};

// Derives the error count from the percentage, as the metrics are read here as a total and a rate.
// With 3 requests and a rate of 33.33, 33.33 * 3 / 100 + 0.5 is about 1.5 and is cut to 1; without
// the 0.5 it would be cut to 0.
Counted countsOf(uint64_t lbID) {
    auto m = Metrics().GetMetricsForLB(lbID);
    const uint64_t requests = m["total_requests"].as_uint64();
    const double rate = m["error_rate_percent"].to_number<double>();
    return {requests, static_cast<uint64_t>(rate * static_cast<double>(requests) / 100 + 0.5)};
}

// A request as the director leaves it: pointed at `authority`, backend chosen when given.
http::Request directed(const std::string& authority, const models::BackendServer* chosen) {
    http::Request r;
    r.method = "GET";
    r.scheme = "http";
    r.authority = authority;
    r.target = "/x";
    r.host = "shop.example";
    r.remote = {ip::make_address("192.0.2.10"), 51000};
    r.local = {ip::make_address("198.51.100.1"), 80};
    // With a null pointer the key stays unset, which is how a test presents a request that has no
    // backend.
    if (chosen != nullptr) r.context.Set(kSelectedBackend, chosen);
    return r;
}

struct Sent {
    bool ok = false;
    int status = 0;
    std::string error;
};

// Runs one round trip to its end and flattens the outcome: a transport error gives ok = false with
// its message, while any HTTP response, a 503 included, gives ok = true.
Sent send(backendTransport& t, http::Request& r) {
    return RunClient<Sent>([&]() -> http::Task<Sent> {
        auto res = co_await t.RoundTrip(r);
        if (!res) co_return Sent{false, 0, res.error().message};
        // The body is drained before the coroutine returns, so the exchange is complete when the
        // caller looks at counters; the result of the read itself is ignored.
        if (res->body) (void)co_await ReadAll(*res->body);
        co_return Sent{true, res->status, ""};
    });
}

TEST(BackendTransport, CountsEveryRequestAndFailuresFrom500Up) {
    models::BackendServer server;
    RoundRobin rr;
    struct Case {
        int status;
        bool error;
    };
    uint64_t lbID = 7100;
    // 499 and 500 sit on either side of the boundary from which a response counts as an error.
    for (const Case c :
         {Case{200, false}, Case{404, false}, Case{499, false}, Case{500, true}, Case{503, true}}) {
        RecordingBackend backend([&](const Recorded&) { return Reply(c.status, "X", "b"); });
        // The ID goes up before use, so the cases run as 7101 to 7105 and each one starts from
        // fresh counters.
        backendTransport t(++lbID, rr, false, 2, false);
        auto r = directed(backend.Authority(), &server);
        const Sent sent = send(t, r);
        ASSERT_TRUE(sent.ok) << sent.error;
        EXPECT_EQ(sent.status, c.status);
        const Counted got = countsOf(lbID);
        EXPECT_EQ(got.requests, 1u) << c.status;
        EXPECT_EQ(got.errors, c.error ? 1u : 0u) << c.status;
    }
}

TEST(BackendTransport, WithoutAChosenBackendNothingIsSent) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor is listening, so an attempted
    // connection would complete in its backlog and show up in the accept below.
    ip::tcp::acceptor watch(io, {ip::make_address("127.0.0.1"), 0});
    // Without this the accept at the end would block when no connection came, which is the
    // expected case.
    watch.non_blocking(true);
    RoundRobin rr;
    backendTransport t(7201, rr, false, 2, false);
    auto r = directed("127.0.0.1:" + std::to_string(watch.local_endpoint().port()), nullptr);
    EXPECT_FALSE(send(t, r).ok);
    const Counted got = countsOf(7201);
    EXPECT_EQ(got.requests, 1u);
    EXPECT_EQ(got.errors, 1u);
    boost::system::error_code ec;
    ip::tcp::socket s(io);
    watch.accept(s, ec);
    EXPECT_EQ(ec, boost::asio::error::would_block) << "a connection was opened";
}

TEST(BackendTransport, LeastConnectionsCountIsBackOnceTheHeadArrivedOrTheDialFailed) {
    models::BackendServer a, b;
    const BackendList list{&a, &b};
    uint16_t closedPort = 0;
    {
        RecordingBackend gone([](const Recorded&) { return std::string(); });
        closedPort = gone.Port();
    }
    RecordingBackend backend([](const Recorded&) { return Reply(200, "OK", "fine"); });
    for (const std::string& authority :
         {backend.Authority(), "127.0.0.1:" + std::to_string(closedPort)}) {
        LeastConnections lc;
        backendTransport t(7301, lc, false, 2, false);
        // Next() itself raises the count of the backend it picks to 1, so the transport has to
        // give that one back on success and on failure alike.
        const auto* chosen = lc.Next(list, "192.0.2.10");
        ASSERT_EQ(chosen, &a);
        ASSERT_EQ(lc.Count(&a), 1);
        auto r = directed(authority, chosen);
        (void)send(t, r);
        EXPECT_EQ(lc.Count(&a), 0) << authority;
        EXPECT_EQ(lc.Count(&b), 0) << authority;
    }
}

TEST(BackendTransport, EachRequestOpensItsOwnConnectionWithItsOwnProxyHeader) {
    models::BackendServer server;
    RoundRobin rr;
    RecordingBackend backend([](const Recorded&) { return Reply(200, "OK", ""); });
    // One transport serves both rounds. Were the first connection reused, the second request would
    // arrive under the header naming port 51000.
    backendTransport t(7401, rr, true, 1, false);
    for (uint16_t port : {51000, 51001}) {
        auto r = directed(backend.Authority(), &server);
        r.remote.port(port);
        ASSERT_TRUE(send(t, r).ok);
        const Recorded got = backend.Next();
        EXPECT_EQ(got.prefix,
                  "PROXY TCP4 192.0.2.10 198.51.100.1 " + std::to_string(port) + " 80\r\n");
        EXPECT_TRUE(got.sawRequest);
    }
}

TEST(BackendTransport, AnUnknownProxyProtocolVersionFailsEveryRequest) {
    models::BackendServer server;
    RoundRobin rr;
    RecordingBackend backend([](const Recorded&) { return Reply(200, "OK", ""); });
    backendTransport t(7501, rr, true, 3, false);
    auto r = directed(backend.Authority(), &server);
    EXPECT_FALSE(send(t, r).ok);
    // The request must not follow on a connection whose header could not be produced.
    EXPECT_FALSE(backend.Next().sawRequest);
    const Counted got = countsOf(7501);
    EXPECT_EQ(got.requests, 1u);
    EXPECT_EQ(got.errors, 1u);
}

}  // namespace
}  // namespace quorvane::engine
