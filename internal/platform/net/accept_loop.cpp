#include "internal/platform/net/accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <utility>

#include "internal/platform/net/address.hpp"
#include "internal/platform/net/context.hpp"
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

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, Context& ctx,
                                 WorkerPool& workers, ConnectionHandler handler,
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
        asio::io_context& worker = workers.Next();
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

}  // namespace

std::future<void> SpawnAcceptLoop(tcp::acceptor acceptor, Context& ctx, WorkerPool& workers,
                                  ConnectionHandler handler, AcceptErrorHandler onError) {
    auto shared = std::make_shared<tcp::acceptor>(std::move(acceptor));
    const auto executor = shared->get_executor();
    return asio::co_spawn(
        executor,
        acceptLoop(std::move(shared), ctx, workers, std::move(handler), std::move(onError)),
        asio::use_future);
}

}  // namespace quorvane::net
