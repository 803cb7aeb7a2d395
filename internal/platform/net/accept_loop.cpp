#include "internal/platform/net/accept_loop.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/net/address.hpp"
#include "internal/platform/net/context.hpp"
#include "internal/platform/net/listen.hpp"
#include "internal/platform/net/nonblocking_socket.hpp"
#include "internal/platform/net/op_error.hpp"
#include "internal/platform/net/worker_pool.hpp"

namespace quorvane::net {
// The connections under way on each worker, of one listener's loops. Every worker waits on
// the one accept queue, and the one that takes a connection first is usually one already
// running, not one that sleeps: these counts keep the connections from piling up on the
// busiest workers.
struct Loads {
    explicit Loads(std::size_t workers) : counts(workers) {}
    std::size_t Least() const {
        std::size_t least = 0;
        for (std::size_t i = 1; i < counts.size(); ++i) {
            if (counts[i].load(std::memory_order_relaxed) <
                counts[least].load(std::memory_order_relaxed))
                least = i;
        }
        return least;
    }
    std::vector<std::atomic<std::size_t>> counts;
};

ConnectionCount::ConnectionCount(std::shared_ptr<Loads> loads, std::size_t worker)
    : loads_(std::move(loads)), worker_(worker) {
    loads_->counts[worker_].fetch_add(1, std::memory_order_relaxed);
}

ConnectionCount& ConnectionCount::operator=(ConnectionCount&& other) noexcept {
    if (this != &other) {
        ConnectionCount gone(std::move(*this));
        loads_ = std::move(other.loads_);
        worker_ = other.worker_;
    }
    return *this;
}

ConnectionCount::~ConnectionCount() {
    if (loads_) loads_->counts[worker_].fetch_sub(1, std::memory_order_relaxed);
}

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
    LoopsEnded(int loops, std::function<void(Status)> onEnded)
        : running(loops), onEnded(std::move(onEnded)) {}
    // Called once per loop, from the loops' own threads.
    void OneEnded(std::exception_ptr thrown, Status result) {
        {
            std::lock_guard lock(mu);
            if (thrown && result) {
                try {
                    std::rethrow_exception(thrown);
                } catch (const std::exception& e) {
                    result = Error{e.what()};
                }
            }
            if (!result && first) first = result;
            if (--running > 0) return;
        }
        if (onEnded) onEnded(first);
        done.set_value(first);
    }
    std::mutex mu;  // end of a listener's life only
    int running;
    std::function<void(Status)> onEnded;
    Status first;
    std::promise<Status> done;
};

// Where accepted sockets go: the acceptor's own worker while it carries not more than the
// least loaded one by more than an eighth (a hand-over costs a wake-up of the other), else
// that one.
struct Placement {
    WorkerPool& workers;
    std::shared_ptr<Loads> loads;
    std::optional<std::size_t> own;
    std::size_t Next() const {
        const std::size_t least = loads->Least();
        if (!own) return least;
        const std::size_t mine = loads->counts[*own].load(std::memory_order_relaxed);
        const std::size_t fewest = loads->counts[least].load(std::memory_order_relaxed);
        return mine <= fewest + fewest / 8 ? *own : least;
    }
};

constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause{1000};

asio::awaitable<Status> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, Context& ctx,
                                   Placement placement, CountedConnectionHandler handler,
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
    std::size_t worker = 0;  // of the connection being accepted
    Status ended = co_await AcceptEach(
        *acceptor,
        [&]() -> asio::io_context& {
            worker = placement.Next();
            return placement.workers.At(worker);
        },
        [&](tcp::socket socket, const tcp::endpoint& peer) {
            auto executor = socket.get_executor();
            asio::co_spawn(
                executor,
                handler(std::move(socket), peer, ConnectionCount(placement.loads, worker)),
                asio::detached);
        },
        [&ctx] { return ctx.Cancelled(); }, onError);
    ctx.Forget(closer);
    co_return ended;
}

}  // namespace

AcceptFailure ClassifyAcceptError(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return AcceptFailure::Listener;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case ENOBUFS:
            return AcceptFailure::Shortage;
        // What accept(2) passes on from a connection that went wrong before it was taken.
        case ECONNABORTED:
        case EPROTO:
        case EPERM:  // refused by a firewall rule
        case EINTR:
        case EAGAIN:
        case ETIMEDOUT:
        case ENETDOWN:
        case ENETUNREACH:
        case ENONET:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
            return AcceptFailure::Connection;
        default:
            return AcceptFailure::Listener;
    }
}

asio::awaitable<Status> AcceptEach(tcp::acceptor& acceptor,
                                   const std::function<asio::io_context&()>& place,
                                   const std::function<void(tcp::socket)>& accepted,
                                   const std::function<bool()>& closing,
                                   const AcceptErrorHandler& onError) {
    const AcceptedHandler withPeer = [&accepted](tcp::socket socket, const tcp::endpoint&) {
        accepted(std::move(socket));
    };
    co_return co_await AcceptEach(acceptor, place, withPeer, closing, onError);
}

asio::awaitable<Status> AcceptEach(tcp::acceptor& acceptor,
                                   const std::function<asio::io_context&()>& place,
                                   const AcceptedHandler& accepted,
                                   const std::function<bool()>& closing,
                                   const AcceptErrorHandler& onError) {
    const std::string text = listenerText(acceptor);
    asio::steady_timer pause(acceptor.get_executor());
    std::chrono::milliseconds nextPause{0};  // 0: no shortage reported in this burst
    error_code ec;
    acceptor.native_non_blocking(true, ec);
    for (;;) {
        if (!ec) {
            tcp::socket socket(acceptor.get_executor());
            tcp::endpoint peer;
            ec = AcceptNonBlocking(acceptor, place, socket, peer);
            if (!ec) {
                nextPause = std::chrono::milliseconds(0);
                accepted(std::move(socket), peer);
                continue;
            }
            if (ec == asio::error::would_block) {
                // A wait re-arms the listener's readiness, so a connection that came in
                // meanwhile is not missed.
                std::tie(ec) = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                                            asio::as_tuple(asio::use_awaitable));
                continue;
            }
        }
        if (closing()) co_return Status{};
        Error error = OpError("accept", "tcp", text, "accept", ec);
        switch (ClassifyAcceptError(ec)) {
            case AcceptFailure::Listener:
                if (onError) onError(error);
                co_return error;
            case AcceptFailure::Connection:
                if (onError) onError(error);
                ec = {};
                continue;
            case AcceptFailure::Shortage:
                if (nextPause.count() == 0 && onError) onError(error);
                nextPause = std::clamp(nextPause * 2, kFirstPause, kLongestPause);
                pause.expires_after(nextPause);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                ec = {};
                continue;
        }
    }
}

namespace {

// The frame holds `count` until the connection's coroutine has ended.
asio::awaitable<void> countedWhile(asio::awaitable<void> connection,
                                   [[maybe_unused]] ConnectionCount count) {
    co_await std::move(connection);
}

std::optional<std::size_t> workerIndexOf(WorkerPool& workers, tcp::acceptor& acceptor) {
    auto& context = static_cast<asio::io_context&>(acceptor.get_executor().context());
    for (std::size_t i = 0; i < workers.Size(); ++i) {
        if (&workers.At(i) == &context) return i;
    }
    return std::nullopt;
}

}  // namespace

std::future<Status> SpawnAcceptLoop(tcp::acceptor acceptor, Context& ctx, WorkerPool& workers,
                                    ConnectionHandler handler, AcceptErrorHandler onError,
                                    std::function<void(Status)> onEnded) {
    return SpawnAcceptLoop(
        std::move(acceptor), ctx, workers,
        [handler = std::move(handler)](tcp::socket socket, tcp::endpoint peer,
                                       ConnectionCount count) {
            return countedWhile(handler(std::move(socket), std::move(peer)), std::move(count));
        },
        std::move(onError), std::move(onEnded));
}

std::future<Status> SpawnAcceptLoop(tcp::acceptor acceptor, Context& ctx, WorkerPool& workers,
                                    CountedConnectionHandler handler, AcceptErrorHandler onError,
                                    std::function<void(Status)> onEnded) {
    // One listener per worker, so a connection mostly starts on the thread that accepted it;
    // an original that sits on no worker, or beside a worker without a sibling, places every
    // connection on the least loaded worker.
    const std::optional<std::size_t> home = workerIndexOf(workers, acceptor);
    const auto loads = std::make_shared<Loads>(workers.Size());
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
                               Placement{workers, loads, i});
    }
    listeners.emplace_back(std::make_shared<tcp::acceptor>(std::move(acceptor)),
                           Placement{workers, loads, everyWorkerServed ? home : std::nullopt});

    auto ended =
        std::make_shared<LoopsEnded>(static_cast<int>(listeners.size()), std::move(onEnded));
    std::future<Status> future = ended->done.get_future();
    for (auto& [listener, placement] : listeners) {
        const auto executor = listener->get_executor();
        asio::co_spawn(executor, acceptLoop(listener, ctx, placement, handler, onError),
                       [ended](std::exception_ptr thrown, Status result) {
                           ended->OneEnded(thrown, std::move(result));
                       });
    }
    return future;
}

}  // namespace quorvane::net
