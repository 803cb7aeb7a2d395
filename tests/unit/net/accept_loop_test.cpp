#include "internal/platform/net/accept_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/net/context.hpp"
#include "internal/platform/net/listen.hpp"
#include "internal/platform/net/worker_pool.hpp"
#include "tests/support/loopback_peers.hpp"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// What the connection handlers saw, from the worker threads.
struct Seen {
    std::mutex mu;
    std::set<asio::io_context*> contexts;
    bool noDelayEverywhere = true;
    bool peerRight = true;  // the address handed on is the socket's remote end
};

// `held`: under way until the client closes, else closed after the greeting.
asio::awaitable<void> greet(Seen& seen, tcp::socket socket, tcp::endpoint peer, bool held = false) {
    tcp::no_delay noDelay;
    socket.get_option(noDelay);
    {
        std::lock_guard lock(seen.mu);
        seen.contexts.insert(&static_cast<asio::io_context&>(socket.get_executor().context()));
        seen.noDelayEverywhere = seen.noDelayEverywhere && noDelay.value();
        seen.peerRight = seen.peerRight && peer == socket.remote_endpoint();
    }
    co_await asio::async_write(socket, asio::buffer(std::string_view("hi")), asio::use_awaitable);
    if (!held) co_return;
    char end;
    co_await socket.async_read_some(asio::buffer(&end, 1), asio::as_tuple(asio::use_awaitable));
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
        std::future<Status> loop = SpawnAcceptLoop(
            std::move(*acceptor), *ctx, workers,
            [&seen](tcp::socket socket, tcp::endpoint peer) {
                return greet(seen, std::move(socket), peer, true);
            },
            [&](const Error&) { ++errors; });

        asio::io_context clientIo;
        std::vector<tcp::socket> clients;  // held open: one worker alone would carry too many
        for (int i = 0; i < 8; ++i) {
            tcp::socket& client = clients.emplace_back(clientIo);
            client.connect(address);
            char reply[2];
            asio::read(client, asio::buffer(reply));
            EXPECT_EQ(std::string_view(reply, 2), "hi");
        }
        {
            std::lock_guard lock(seen.mu);
            EXPECT_EQ(seen.contexts, (std::set<asio::io_context*>{&workers.At(0), &workers.At(1)}));
            EXPECT_TRUE(seen.noDelayEverywhere);
            EXPECT_TRUE(seen.peerRight);
        }

        ctx->Cancel();
        EXPECT_TRUE(loop.get());  // every listener of the port is closed, none broke
        EXPECT_EQ(errors.load(), 0);
        tcp::socket late(clientIo);
        boost::system::error_code ec;
        late.connect(address, ec);
        EXPECT_EQ(ec, asio::error::connection_refused);

        guard.reset();
        apartThread.join();
    }
}

// A connection that outlives its handler's coroutine (as a relay does) counts for its worker
// until its ConnectionCount goes, so long-lived connections spread evenly even when they come
// one at a time and each is over, for its coroutine, at once.
TEST(AcceptLoop, HandedOnConnectionsCountUntilTheirEnd) {
    WorkerPool workers(2);
    Result<tcp::acceptor> acceptor = ListenTCP(workers.At(0), "127.0.0.1", 0);
    ASSERT_TRUE(acceptor.ok()) << acceptor.error().message;
    const tcp::endpoint address = acceptor->local_endpoint();
    struct Held {
        std::mutex mu;
        std::map<asio::io_context*, int> perContext;
        std::vector<std::pair<tcp::socket, ConnectionCount>> connections;
    } held;
    auto ctx = Context::Make();
    std::future<Status> loop = SpawnAcceptLoop(
        std::move(*acceptor), *ctx, workers,
        [&held](tcp::socket socket, tcp::endpoint, ConnectionCount count) -> asio::awaitable<void> {
            std::lock_guard lock(held.mu);
            ++held.perContext[&static_cast<asio::io_context&>(socket.get_executor().context())];
            boost::system::error_code ignored;  // the greeting after the count, which it waits for
            asio::write(socket, asio::buffer(std::string_view("hi")), ignored);
            held.connections.emplace_back(std::move(socket), std::move(count));
            co_return;
        },
        [](const Error&) {});

    asio::io_context clientIo;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 8; ++i) {
        tcp::socket& client = clients.emplace_back(clientIo);
        client.connect(address);
        char reply[2];
        asio::read(client, asio::buffer(reply));
    }
    {
        std::lock_guard lock(held.mu);
        EXPECT_EQ(held.perContext,
                  (std::map<asio::io_context*, int>{{&workers.At(0), 4}, {&workers.At(1), 4}}));
    }
    ctx->Cancel();
    EXPECT_TRUE(loop.get());
    // The held sockets belong to the workers' contexts: closed before the pool goes.
    std::lock_guard lock(held.mu);
    held.connections.clear();
}

TEST(AcceptLoop, CancelledBeforeStartStillEnds) {
    WorkerPool workers(2);
    Result<tcp::acceptor> acceptor = ListenTCP(workers.At(1), "127.0.0.1", 0);
    ASSERT_TRUE(acceptor.ok()) << acceptor.error().message;
    auto ctx = Context::Make();
    ctx->Cancel();
    std::future<Status> loop = SpawnAcceptLoop(
        std::move(*acceptor), *ctx, workers,
        [](tcp::socket, tcp::endpoint) -> asio::awaitable<void> { co_return; },
        [](const Error&) {});
    EXPECT_TRUE(loop.get());
}

TEST(AcceptLoop, FailuresAreShortagesConnectionFaultsOrABrokenListener) {
    const std::pair<int, AcceptFailure> cases[] = {
        {EMFILE, AcceptFailure::Shortage},         {ENFILE, AcceptFailure::Shortage},
        {ENOMEM, AcceptFailure::Shortage},         {ENOBUFS, AcceptFailure::Shortage},
        {ECONNABORTED, AcceptFailure::Connection}, {EPROTO, AcceptFailure::Connection},
        {EPERM, AcceptFailure::Connection},        {EINTR, AcceptFailure::Connection},
        {ENETDOWN, AcceptFailure::Connection},     {EHOSTUNREACH, AcceptFailure::Connection},
        {EBADF, AcceptFailure::Listener},          {EINVAL, AcceptFailure::Listener},
        {ENOTSOCK, AcceptFailure::Listener},       {ECANCELED, AcceptFailure::Listener},
    };
    for (const auto& [code, want] : cases) {
        SCOPED_TRACE(std::strerror(code));
        EXPECT_EQ(ClassifyAcceptError({code, boost::system::system_category()}), want);
    }
    EXPECT_EQ(ClassifyAcceptError(asio::error::eof), AcceptFailure::Listener);
}

// Fills the descriptor table under a lowered limit for as long as it lives.
class DescriptorsExhausted {
  public:
    DescriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);  // quick to fill
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
        full_ = errno == EMFILE;
    }
    ~DescriptorsExhausted() {
        for (int fd : fillers_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool full() const { return full_; }

  private:
    rlimit saved_{};
    std::vector<int> fillers_;
    bool full_ = false;
};

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// With no descriptor left the loop pauses instead of spinning, says so once per burst, and
// serves the waiting connection as soon as descriptors are free again.
TEST(AcceptLoop, FullDescriptorTablePausesAndResumes) {
    WorkerPool workers(1);
    Result<tcp::acceptor> acceptor = ListenTCP(workers.At(0), "127.0.0.1", 0);
    ASSERT_TRUE(acceptor.ok()) << acceptor.error().message;
    const tcp::endpoint address = acceptor->local_endpoint();
    auto ctx = Context::Make();
    Seen seen;
    std::mutex mu;
    std::vector<std::string> errors;
    std::future<Status> loop = SpawnAcceptLoop(
        std::move(*acceptor), *ctx, workers,
        [&seen](tcp::socket socket, tcp::endpoint peer) {
            return greet(seen, std::move(socket), peer);
        },
        [&](const Error& e) {
            std::lock_guard lock(mu);
            errors.push_back(e.message);
        });
    auto errorCount = [&] {
        std::lock_guard lock(mu);
        return errors.size();
    };

    asio::io_context clientIo;
    for (int burst = 1; burst <= 2; ++burst) {
        SCOPED_TRACE(burst);
        tcp::socket client(clientIo);
        client.open(tcp::v4());  // its descriptor taken while there are some
        {
            DescriptorsExhausted exhausted;
            ASSERT_TRUE(exhausted.full());
            client.connect(address);  // completed by the kernel, not yet accepted
            ASSERT_TRUE(quorvane::testing::WaitUntil(
                [&] { return errorCount() == static_cast<size_t>(burst); }));
            // Watch the loop for a while: a spinning loop would burn a core meanwhile.
            const double cpuBefore = cpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_LT(cpuSeconds() - cpuBefore, wall / 2);
            EXPECT_EQ(errorCount(), static_cast<size_t>(burst)) << "once per burst";
        }
        char reply[2];
        asio::read(client, asio::buffer(reply));  // served once descriptors are back
        EXPECT_EQ(std::string_view(reply, 2), "hi");
        // The served socket must be gone before the next burst fills the table: freed during
        // a burst, it would let one accept through and the retry after it start a new burst.
        char more;
        boost::system::error_code end;
        asio::read(client, asio::buffer(&more, 1), end);
        EXPECT_EQ(end, asio::error::eof);
    }
    EXPECT_NE(errors.front().find("accept tcp 127.0.0.1:"), std::string::npos) << errors.front();
    EXPECT_NE(errors.front().find(": accept: Too many open files"), std::string::npos)
        << errors.front();
    ctx->Cancel();
    EXPECT_TRUE(loop.get());
}

// A listener that can no longer accept at all ends its loop with the error rather than
// retrying it for ever.
TEST(AcceptLoop, BrokenListenerEndsWithItsError) {
    WorkerPool workers(1);
    Result<tcp::acceptor> acceptor = ListenTCP(workers.At(0), "127.0.0.1", 0);
    ASSERT_TRUE(acceptor.ok()) << acceptor.error().message;
    const int fd = acceptor->native_handle();
    auto ctx = Context::Make();
    std::atomic<int> errors = 0;
    std::future<Status> loop = SpawnAcceptLoop(
        std::move(*acceptor), *ctx, workers,
        [](tcp::socket, tcp::endpoint) -> asio::awaitable<void> { co_return; },
        [&](const Error&) { ++errors; });
    ::shutdown(fd, SHUT_RDWR);  // accept(2) answers EINVAL from now on
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Status ended = loop.get();
    ASSERT_FALSE(ended);
    EXPECT_NE(ended.error().message.find(": accept: Invalid argument"), std::string::npos)
        << ended.error().message;
    EXPECT_EQ(errors.load(), 1);
}

}  // namespace
}  // namespace quorvane::net
