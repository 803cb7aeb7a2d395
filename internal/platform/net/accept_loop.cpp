#include "internal/platform/net/accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/net/address.hpp"
#include "internal/platform/net/context.hpp"
#include "internal/platform/net/listen.hpp"
#include "internal/platform/net/op_error.hpp"
#include "internal/platform/net/worker_pool.hpp"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::string listenerText(const tcp::acceptor& acceptor) {
    error_code ec;
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    return ec ? std::string("?") : EndpointText(local);
}

// The future of SpawnAcceptLoop: ready when the last of the listener's loops has ended.
struct LoopsEnded {
    explicit LoopsEnded(int loops) : running(loops) {}
    // Called once per loop, from the loops' own threads.
    void OneEnded(std::exception_ptr error) {
        std::lock_guard lock(mu);
        if (error && !firstError) firstError = error;
        if (--running > 0) return;
        if (firstError) {
            done.set_exception(firstError);
        } else {
            done.set_value();
        }
    }
    std::mutex mu;  // end of a listener's life only
    int running;
    std::exception_ptr firstError;
    std::promise<void> done;
};

// Where accepted sockets go: the acceptor's own worker, or the workers in turn.
struct Placement {
    WorkerPool& workers;
    asio::io_context* own = nullptr;
    asio::io_context& Next() const { return own ? *own : workers.Next(); }
};

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, Context& ctx,
                                 Placement placement, ConnectionHandler handler,
                                 AcceptErrorHandler onError) {
    // The close runs on the acceptor's executor, where the loop runs; the weak reference
    // covers a cancellation that lands after the loop has ended.
    const uint64_t closer =
        ctx.OnCancel([weak = std::weak_ptr(acceptor), executor = acceptor->get_executor()] {
            asio::post(executor, [weak] {
                if (auto open = weak.lock()) {
                    error_code ignored;
                    open->close(ignored);
                }
            });
        });
    const std::string text = listenerText(*acceptor);
    for (;;) {
        asio::io_context& worker = placement.Next();
        auto [ec, socket] =
            co_await acceptor->async_accept(worker, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ctx.Cancelled()) break;
            onError(OpError("accept", "tcp", text, "accept", ec));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(worker, handler(std::move(socket)), asio::detached);
    }
    ctx.Forget(closer);
}

std::optional<std::size_t> workerIndexOf(WorkerPool& workers, tcp::acceptor& acceptor) {
    auto& context = static_cast<asio::io_context&>(acceptor.get_executor().context());
    for (std::size_t i = 0; i < workers.Size(); ++i) {
        if (&workers.At(i) == &context) return i;
    }
    return std::nullopt;
}

}  // namespace

std::future<void> SpawnAcceptLoop(tcp::acceptor acceptor, Context& ctx, WorkerPool& workers,
                                  ConnectionHandler handler, AcceptErrorHandler onError) {
    // One listener per worker, so a connection starts on the thread that accepted it;
    // the original hands its share round robin unless it already sits on a worker
    // and every other worker has a sibling.
    const std::optional<std::size_t> home = workerIndexOf(workers, acceptor);
    std::vector<std::pair<std::shared_ptr<tcp::acceptor>, Placement>> listeners;
    bool everyWorkerServed = home.has_value();
    for (std::size_t i = 0; i < workers.Size(); ++i) {
        if (home == i) continue;
        Result<tcp::acceptor> sibling = ListenSibling(workers.At(i), acceptor);
        if (!sibling) {
            everyWorkerServed = false;
            continue;
        }
        listeners.emplace_back(std::make_shared<tcp::acceptor>(std::move(*sibling)),
                               Placement{workers, &workers.At(i)});
    }
    asio::io_context* own = everyWorkerServed ? &workers.At(*home) : nullptr;
    listeners.emplace_back(std::make_shared<tcp::acceptor>(std::move(acceptor)),
                           Placement{workers, own});

    auto ended = std::make_shared<LoopsEnded>(static_cast<int>(listeners.size()));
    std::future<void> future = ended->done.get_future();
    for (auto& [listener, placement] : listeners) {
        const auto executor = listener->get_executor();
        asio::co_spawn(executor, acceptLoop(listener, ctx, placement, handler, onError),
                       [ended](std::exception_ptr error) { ended->OneEnded(error); });
    }
    return future;
}

}  // namespace quorvane::net
