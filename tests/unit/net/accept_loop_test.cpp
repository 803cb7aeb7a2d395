#include "internal/platform/net/accept_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/net/context.hpp"
#include "internal/platform/net/listen.hpp"
#include "internal/platform/net/worker_pool.hpp"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Seen {
    std::mutex mu;
    std::set<asio::io_context*> contexts;
    bool noDelayEverywhere = true;
};

TEST(AcceptLoop, HandsConnectionsToTheWorkersUntilCancelled) {
    WorkerPool workers(2);
    asio::io_context listenerIo;  // the listener runs apart from the workers
    auto guard = asio::make_work_guard(listenerIo);
    std::thread listenerThread([&] { listenerIo.run(); });
    Result<tcp::acceptor> acceptor = ListenTCP(listenerIo, "127.0.0.1", 0);
    ASSERT_TRUE(acceptor.ok()) << acceptor.error().message;
    const tcp::endpoint address = acceptor->local_endpoint();

    auto ctx = Context::Make();
    Seen seen;
    std::atomic<int> errors = 0;
    std::future<void> loop = SpawnAcceptLoop(
        std::move(*acceptor), *ctx, workers,
        [&](tcp::socket socket) -> asio::awaitable<void> {
            tcp::no_delay noDelay;
            socket.get_option(noDelay);
            {
                std::lock_guard lock(seen.mu);
                seen.contexts.insert(
                    &static_cast<asio::io_context&>(socket.get_executor().context()));
                seen.noDelayEverywhere = seen.noDelayEverywhere && noDelay.value();
            }
            co_await asio::async_write(socket, asio::buffer(std::string_view("hi")),
                                       asio::use_awaitable);
        },
        [&](const Error&) { ++errors; });

    asio::io_context clientIo;
    for (int i = 0; i < 4; ++i) {
        tcp::socket client(clientIo);
        client.connect(address);
        char reply[2];
        asio::read(client, asio::buffer(reply));
        EXPECT_EQ(std::string_view(reply, 2), "hi");
    }
    {
        std::lock_guard lock(seen.mu);
        EXPECT_EQ(seen.contexts, (std::set<asio::io_context*>{&workers.At(0), &workers.At(1)}));
        EXPECT_TRUE(seen.noDelayEverywhere);
    }

    ctx->Cancel();
    loop.get();  // ends once the acceptor is closed
    EXPECT_EQ(errors.load(), 0);
    tcp::socket late(clientIo);
    boost::system::error_code ec;
    late.connect(address, ec);
    EXPECT_EQ(ec, asio::error::connection_refused);

    guard.reset();
    listenerThread.join();
}

TEST(AcceptLoop, CancelledBeforeStartEndsAtOnce) {
    WorkerPool workers(1);
    asio::io_context listenerIo;
    Result<tcp::acceptor> acceptor = ListenTCP(listenerIo, "127.0.0.1", 0);
    ASSERT_TRUE(acceptor.ok()) << acceptor.error().message;
    auto ctx = Context::Make();
    ctx->Cancel();
    std::future<void> loop = SpawnAcceptLoop(
        std::move(*acceptor), *ctx, workers,
        [](tcp::socket) -> asio::awaitable<void> { co_return; }, [](const Error&) {});
    listenerIo.run();
    EXPECT_EQ(loop.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

}  // namespace
}  // namespace quorvane::net
