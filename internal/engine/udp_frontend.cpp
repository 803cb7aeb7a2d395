// UDP forwarding, one way: every datagram is balanced by itself and sent to the chosen
// backend from a fresh socket that is closed right after the send. Replies are never read.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "internal/engine/instance.hpp"
#include "internal/engine/logs.hpp"
#include "internal/platform/net/address.hpp"
#include "internal/platform/net/context.hpp"
#include "internal/platform/net/dial.hpp"
#include "internal/platform/net/listen.hpp"
#include "internal/platform/net/worker_pool.hpp"

namespace quorvane::engine {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::size_t kMaxPayload = 65507;  // the largest UDP payload over IPv4
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One datagram: owns its payload copy and its backend socket.
asio::awaitable<void> handleUDPPacket(std::shared_ptr<LoadBalancerInstance> lb,
                                      std::vector<char> payload, udp::endpoint client) {
    const auto backends = lb->currentBackends();
    const models::BackendServer* chosen = lb->strategy().Next(*backends, net::HostOf(client));
    if (!chosen) co_return;
    const HeldPick pick({lb, &lb->strategy()}, chosen);
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    auto socket = co_await net::DialUDP(io, chosen->Address, chosen->Port);
    if (!socket) {
        Logger().Error("Failed to connect to backend " +
                       net::JoinHostPort(chosen->Address, chosen->Port) + ": " +
                       socket.error().message);
        co_return;
    }
    lb.reset();
    co_await socket->async_send(asio::buffer(payload), kTuple);  // a lost send is not reported
}

asio::awaitable<void> readLoop(std::shared_ptr<LoadBalancerInstance> lb,
                               std::shared_ptr<udp::socket> socket, net::Context& ctx,
                               net::WorkerPool& workers) {
    std::vector<char> buffer(kMaxPayload);  // once per listener, reused for every read
    udp::endpoint client;
    for (;;) {
        auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), client, kTuple);
        if (ec) {
            if (ctx.Cancelled()) co_return;
            Logger().Error("ReadFromUDP error on " + lb->Config.Name + ": " + ec.message());
            continue;
        }
        std::vector<char> payload(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        asio::co_spawn(workers.Next(), handleUDPPacket(lb, std::move(payload), client),
                       asio::detached);
    }
}

}  // namespace

Status LoadBalancerInstance::startUDP(net::Context& ctx) {
    net::WorkerPool& workers = net::WorkerPool::Default();
    asio::io_context& io = workers.Next();
    auto bound = net::ListenUDP(io, Config.ListenIP, Config.ListenPort);
    if (!bound) return bound.error();
    Logger().Info("UDP LoadBalancer " + Config.Name + " listening on " +
                  net::JoinHostPort(Config.ListenIP, Config.ListenPort));
    auto socket = std::make_shared<udp::socket>(std::move(*bound));
    const uint64_t closer = ctx.OnCancel([weak = std::weak_ptr(socket), &io] {
        asio::post(io, [weak] {
            if (auto open = weak.lock()) {
                boost::system::error_code ignored;
                open->close(ignored);
            }
        });
    });
    std::future<void> ended =
        asio::co_spawn(io, readLoop(shared_from_this(), socket, ctx, workers), asio::use_future);
    socket.reset();  // the loop owns it now
    ended.wait();
    ctx.Forget(closer);
    return {};
}

}  // namespace quorvane::engine
