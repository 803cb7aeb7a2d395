// TCP forwarding: accept, choose a backend, dial it, optionally announce the client with a
// PROXY header, then relay bytes both ways until both directions have ended.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "internal/engine/instance.hpp"
#include "internal/engine/logs.hpp"
#include "internal/platform/net/accept_loop.hpp"
#include "internal/platform/net/address.hpp"
#include "internal/platform/net/context.hpp"
#include "internal/platform/net/dial.hpp"
#include "internal/platform/net/listen.hpp"
#include "internal/platform/net/relay.hpp"
#include "internal/platform/net/worker_pool.hpp"
#include "internal/platform/proxyproto/send_header.hpp"

namespace quorvane::engine {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::chrono::seconds kDialLimit{5};

// The PROXY header announcing the client's remote end and the address it reached.
asio::awaitable<Status> sendProxyHeader(const models::LoadBalancer& config,
                                        const tcp::socket& client, const tcp::endpoint& source,
                                        tcp::socket& backend) {
    boost::system::error_code ec;
    const tcp::endpoint destination = client.local_endpoint(ec);
    if (ec) co_return Error{ec.message()};
    // The version is taken as one byte, as the record's number is written on the wire.
    co_return co_await proxyproto::SendHeader(
        backend, static_cast<uint8_t>(config.ProxyProtocolVersion),
        {source.address(), source.port()}, {destination.address(), destination.port()});
}

// One client connection, until its relay starts. Declared after `client`, `backend` closes
// first on every way out before that.
asio::awaitable<void> handleTCPConnection(std::shared_ptr<LoadBalancerInstance> lb,
                                          tcp::socket client, tcp::endpoint remote,
                                          net::ConnectionCount count) {
    const auto backends = lb->currentBackends();
    const models::BackendServer* chosen = lb->strategy().Next(*backends, net::HostOf(remote));
    if (!chosen) co_return;
    // Held until the relay ends: least connections counts the relays in progress.
    auto pick = std::make_unique<HeldPick>(std::shared_ptr<Strategy>(lb, &lb->strategy()), chosen);

    auto& io = static_cast<asio::io_context&>(client.get_executor().context());
    // With a PROXY header the relay's first write is the second on the connection.
    const bool proxyHeader = lb->Config.ProxyProtocolEnabled;
    auto dialled =
        co_await net::DialTCP(io, chosen->Address, chosen->Port, kDialLimit, proxyHeader);
    if (!dialled) {
        Logger().Error("Failed to connect to backend " +
                       net::JoinHostPort(chosen->Address, chosen->Port) + ": " +
                       dialled.error().message);
        co_return;
    }
    tcp::socket backend = std::move(*dialled);
    if (proxyHeader) {
        Status sent = co_await sendProxyHeader(lb->Config, client, remote, backend);
        if (!sent) {
            Logger().Error("Failed to write PROXY protocol header: " + sent.error().message);
            co_return;
        }
    }
    // The relay takes the two sockets, the pick and the worker's count of the connection, and
    // runs on its own: this frame ends here.
    net::StartRelay(std::move(client), std::move(backend), proxyHeader,
                    [pick = std::move(pick), count = std::move(count)] {});
}

}  // namespace

void LoadBalancerInstance::startTCP(net::Context& ctx, Ended ended) {
    net::WorkerPool& workers = net::WorkerPool::Default();
    auto acceptor = net::ListenTCP(workers.Next(), Config.ListenIP, Config.ListenPort);
    if (!acceptor) return ended(acceptor.error());
    Logger().Info("TCP LoadBalancer " + Config.Name + " listening on " +
                  net::JoinHostPort(Config.ListenIP, Config.ListenPort));
    auto self = shared_from_this();
    (void)net::SpawnAcceptLoop(
        std::move(*acceptor), ctx, workers,
        [self](tcp::socket client, tcp::endpoint remote, net::ConnectionCount count) {
            return handleTCPConnection(self, std::move(client), remote, std::move(count));
        },
        [self](const Error& error) {
            Logger().Error("Accept error on " + self->Config.Name + ": " + error.message);
        },
        // A listener that broke, rather than one closed by Stop, ends with its error.
        [ended = std::move(ended)](Status result) { ended(std::move(result)); });
}

}  // namespace quorvane::engine
