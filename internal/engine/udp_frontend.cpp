// UDP forwarding, one way: every datagram is balanced by itself and sent to the chosen
// backend from a fresh socket that is closed right after the send. Replies are never read.
//
// Every worker reads a socket of its own on the listen address (port sharing, with each
// datagram given to one of them at random, since none belongs to a flow) and forwards what it
// read itself, so a datagram never changes threads. Only a backend named by a host name, whose
// lookup may take a while, is handed to a task of its own with a copy of the payload.

#include <linux/filter.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>
#include <memory>
#include <span>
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

void logDialFailure(const models::BackendServer& backend, const Error& error) {
    Logger().Error("Failed to connect to backend " +
                   net::JoinHostPort(backend.Address, backend.Port) + ": " + error.message);
}

// A datagram for a backend named by a host name: owns its payload copy, and the instance
// whose record holds the chosen server.
asio::awaitable<void> sendLater(asio::io_context& io, std::shared_ptr<LoadBalancerInstance> lb,
                                const models::BackendServer* backend, std::vector<char> payload) {
    const HeldPick pick({lb, &lb->strategy()}, backend);
    auto socket = co_await net::DialUDP(io, backend->Address, backend->Port);
    if (!socket) co_return logDialFailure(*backend, socket.error());
    co_await socket->async_send(asio::buffer(payload), kTuple);
    // A lost send is not reported.
}

// One datagram, on the worker that read it; to an IP literal it leaves at once.
void handleUDPPacket(asio::io_context& io, LoadBalancerInstance& lb, std::span<const char> payload,
                     const udp::endpoint& client) {
    const auto backends = lb.currentBackends();
    const models::BackendServer* chosen = lb.strategy().Next(*backends, net::HostOf(client));
    if (!chosen) return;
    {
        const HeldPick pick({lb.shared_from_this(), &lb.strategy()}, chosen);
        if (auto sent = net::SendDatagram(chosen->Address, chosen->Port, payload)) {
            if (!*sent) logDialFailure(*chosen, sent->error());
            return;
        }
    }
    asio::co_spawn(io,
                   sendLater(io, lb.shared_from_this(), chosen, {payload.begin(), payload.end()}),
                   asio::detached);
}

// Spreads the datagrams to the port over its first `readers` sockets at random, rather than
// by source, which leaves a worker idle while another drops what a few busy clients send.
// Without it (an older kernel), the kernel's spread by source stays.
void spreadAtRandom(udp::socket& member, std::size_t readers) {
    if (readers < 2) return;
    sock_filter code[] = {
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)},
        {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<uint32_t>(readers)},
        {BPF_RET | BPF_A, 0, 0, 0},
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    (void)::setsockopt(member.native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program,
                       sizeof program);
}

asio::awaitable<void> readLoop(std::shared_ptr<LoadBalancerInstance> lb,
                               std::shared_ptr<udp::socket> socket, net::Context& ctx,
                               asio::io_context& io) {
    std::vector<char> buffer(kMaxPayload);  // once per socket, reused for every read
    udp::endpoint client;
    for (;;) {
        auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), client, kTuple);
        if (ec) {
            if (ctx.Cancelled()) co_return;
            Logger().Error("ReadFromUDP error on " + lb->Config.Name + ": " + ec.message());
            continue;
        }
        handleUDPPacket(io, *lb, std::span(buffer.data(), n), client);
    }
}

}  // namespace

void LoadBalancerInstance::startUDP(net::Context& ctx, Ended ended) {
    net::WorkerPool& workers = net::WorkerPool::Default();
    asio::io_context& first = workers.Next();
    auto bound = net::ListenUDP(first, Config.ListenIP, Config.ListenPort);
    if (!bound) return ended(bound.error());
    std::vector<std::pair<asio::io_context*, std::shared_ptr<udp::socket>>> readers;
    readers.emplace_back(&first, std::make_shared<udp::socket>(std::move(*bound)));
    for (std::size_t i = 1; i < workers.Size(); ++i) {
        asio::io_context& io = workers.Next();
        auto sibling = net::ListenUDPSibling(io, *readers.front().second);
        if (!sibling) break;  // fewer readers; the ones bound still take every datagram
        readers.emplace_back(&io, std::make_shared<udp::socket>(std::move(*sibling)));
    }
    spreadAtRandom(*readers.front().second, readers.size());
    Logger().Info("UDP LoadBalancer " + Config.Name + " listening on " +
                  net::JoinHostPort(Config.ListenIP, Config.ListenPort));
    // The instance ends once every reader has: the last one forgets the closers.
    struct Readers {
        std::atomic<std::size_t> running;
        std::vector<uint64_t> closers;
        Ended ended;
    };
    auto all = std::make_shared<Readers>();
    all->running = readers.size();
    all->ended = std::move(ended);
    for (auto& [io, socket] : readers) {
        all->closers.push_back(ctx.OnCancel([weak = std::weak_ptr(socket), io = io] {
            asio::post(*io, [weak] {
                if (auto open = weak.lock()) {
                    boost::system::error_code ignored;
                    open->close(ignored);
                }
            });
        }));
    }
    for (auto& [io, socket] : readers) {
        asio::co_spawn(*io, readLoop(shared_from_this(), std::move(socket), ctx, *io),
                       [all, ctx = ctx_](std::exception_ptr) {
                           if (--all->running > 0) return;
                           for (uint64_t closer : all->closers) ctx->Forget(closer);
                           all->ended({});
                       });
    }
}

}  // namespace quorvane::engine
