#include "internal/platform/net/accept_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "internal/platform/net/context.hpp"
#include "internal/platform/net/listen.hpp"
#include "internal/platform/net/worker_pool.hpp"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// What the connection handlers saw, from the worker threads.
struct Seen {
    std::mutex mu;
    std::set<asio::io_context*> contexts;
    bool noDelayEverywhere = true;
};

asio::awaitable<void> greet(Seen& seen, tcp::socket socket) {
    tcp::no_delay noDelay;
    socket.get_option(noDelay);
    {
        std::lock_guard lock(seen.mu);
        seen.contexts.insert(&static_cast<asio::io_context&>(socket.get_executor().context()));
        seen.noDelayEverywhere = seen.noDelayEverywhere && noDelay.value();
    }
    co_await asio::async_write(socket, asio::buffer(std::string_view("hi")), asio::use_awaitable);
}

// The engine binds on a worker's context; tests and tools may bind on a context of their
// own. Either way connections run on the workers only, spread over all of them, until the
// context is cancelled, after which the port is closed.
TEST(AcceptLoop, ServesOnEveryWorkerUntilCancelled) {
    for (const bool onWorker : {true, false}) {
        SCOPED_TRACE(onWorker ? "listener on a worker" : "listener apart");
        WorkerPool workers(2);
        asio::io_context apart;
        auto guard = asio::make_work_guard(apart);
        std::thread apartThread([&] { apart.run(); });
        Result<tcp::acceptor> acceptor =
            ListenTCP(onWorker ? workers.At(0) : apart, "127.0.0.1", 0);
        ASSERT_TRUE(acceptor.ok()) << acceptor.error().message;
        const tcp::endpoint address = acceptor->local_endpoint();

        auto ctx = Context::Make();
        Seen seen;
        std::atomic<int> errors = 0;
        std::future<void> loop = SpawnAcceptLoop(
            std::move(*acceptor), *ctx, workers,
            [&seen](tcp::socket socket) { return greet(seen, std::move(socket)); },
            [&](const Error&) { ++errors; });

        asio::io_context clientIo;
        for (int i = 0; i < 32; ++i) {  // enough for the kernel to use every listener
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
        loop.get();  // every listener of the port is closed
        EXPECT_EQ(errors.load(), 0);
        tcp::socket late(clientIo);
        boost::system::error_code ec;
        late.connect(address, ec);
        EXPECT_EQ(ec, asio::error::connection_refused);

        guard.reset();
        apartThread.join();
    }
}

TEST(AcceptLoop, CancelledBeforeStartStillEnds) {
    WorkerPool workers(2);
    Result<tcp::acceptor> acceptor = ListenTCP(workers.At(1), "127.0.0.1", 0);
    ASSERT_TRUE(acceptor.ok()) << acceptor.error().message;
    auto ctx = Context::Make();
    ctx->Cancel();
    std::future<void> loop = SpawnAcceptLoop(
        std::move(*acceptor), *ctx, workers,
        [](tcp::socket) -> asio::awaitable<void> { co_return; }, [](const Error&) {});
    loop.get();
}

}  // namespace
}  // namespace quorvane::net
