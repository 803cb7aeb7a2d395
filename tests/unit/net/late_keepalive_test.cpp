/*
 * Checks that TCP keepalive is switched on only for a connection still watched after a delay. Two
 * connections start their watches together and one watch is dropped early; the socket options are
 * then read back from the kernel. Watches are created and destroyed on the runner's thread, while
 * the test thread waits.
 */
#include "internal/platform/net/late_keepalive.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <future>
#include <optional>

#include "tests/support/loopback_peers.hpp"
#include "tests/unit/net/io_runner.hpp"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

int option(tcp::socket& s, int level, int name) {
    // If the call fails, -1 remains, which matches none of the expected values.
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(s.native_handle(), level, name, &value, &length);
    return value;
}

// On the runner's thread, like every use: sockets and watches live on one worker.
template <class F>
void onRunner(testing::IoRunner& runner, F f) {
    std::promise<void> done;
    // Capturing by reference works because the caller blocks until the promise is set.
    asio::post(runner.io(), [&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

TEST(LateKeepAlive, OnlyAConnectionThatOutlivesTheDelayGetsIt) {
    testing::IoRunner runner;
    tcp::acceptor acceptor(runner.io(), {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket longLived(runner.io()), shortLived(runner.io());
    // The kernel completes the handshake from the listen queue, so no accept is needed.
    longLived.connect(acceptor.local_endpoint());
    shortLived.connect(acceptor.local_endpoint());
    std::optional<LateKeepAlive> longWatch, shortWatch;
    onRunner(runner, [&] {
        longWatch.emplace();
        shortWatch.emplace();
        longWatch->Watch(longLived, std::chrono::seconds(30));
        shortWatch->Watch(shortLived, std::chrono::seconds(30));
    });
    EXPECT_EQ(option(longLived, SOL_SOCKET, SO_KEEPALIVE), 0);
    onRunner(runner, [&] { shortWatch.reset(); });  // the request ended quickly

    // Waits out the real delay, with 20 seconds to spare for a slow machine.
    EXPECT_TRUE(quorvane::testing::WaitUntil(
        [&] { return option(longLived, SOL_SOCKET, SO_KEEPALIVE) == 1; },
        LateKeepAlive::kDelay + std::chrono::seconds(20)));
    EXPECT_EQ(option(longLived, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(option(longLived, IPPROTO_TCP, TCP_KEEPINTVL), 30);
    // Both watches began together, so the dropped one would have fired by about now too.
    EXPECT_EQ(option(shortLived, SOL_SOCKET, SO_KEEPALIVE), 0);
    onRunner(runner, [&] {
        // The watch goes before the socket it was given.
        longWatch.reset();
        boost::system::error_code ignored;
        longLived.close(ignored);
        shortLived.close(ignored);
    });
}

}  // namespace
}  // namespace quorvane::net
