#include "internal/platform/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "internal/platform/http/connection_set.hpp"
#include "internal/platform/http/h1_connection.hpp"
#include "internal/platform/http/h2_connection.hpp"
#include "internal/platform/net/accept_loop.hpp"
#include "internal/platform/net/address.hpp"
#include "internal/platform/net/listen.hpp"
#include "internal/platform/net/worker_pool.hpp"
#include "internal/platform/tls/server_config.hpp"

namespace quorvane::http {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;

tcp::endpoint Unmapped(const tcp::endpoint& endpoint) {
    return {net::Unmapped(endpoint.address()), endpoint.port()};
}

// A TLS connection until its handshake is done: closed by the handshake limit counted from
// accept. A shutdown lets the handshake go on: the client is owed its first request.
class Handshaking final : public ConnectionSet::Member {
  public:
    Handshaking(tcp::socket& socket, ServerLimits::Duration limit)
        : socket_(&socket),
          deadline_(limit.count() > 0 ? std::chrono::steady_clock::now() + limit
                                      : std::chrono::steady_clock::time_point::max()) {}
    // The socket moves into the TLS stream once the client has spoken.
    void Follow(tcp::socket& socket) { socket_ = &socket; }
    bool TimedOut() const { return timedOut_; }

    void OnShutdown() override {}
    void OnTick(std::chrono::steady_clock::time_point now) override {
        if (now < deadline_) return;
        timedOut_ = true;
        close();
    }

  private:
    void close() {
        boost::system::error_code ec;
        socket_->close(ec);
    }

    tcp::socket* socket_;
    std::chrono::steady_clock::time_point deadline_;
    bool timedOut_ = false;
};

}  // namespace

struct Server::State {
    State(std::shared_ptr<Handler> h, net::WorkerPool& w, std::shared_ptr<tls::ServerConfig> t,
          std::shared_ptr<ConnectionSet> s, const ServerLimits& l)
        : handler(std::move(h)), workers(w), tls(std::move(t)), set(std::move(s)), limits(l) {}

    std::shared_ptr<Handler> handler;
    net::WorkerPool& workers;
    std::shared_ptr<tls::ServerConfig> tls;
    std::shared_ptr<ConnectionSet> set;
    ServerLimits limits;
    asio::io_context* acceptContext = nullptr;
    std::optional<tcp::acceptor> acceptor;
    uint16_t port = 0;
    bool closing = false;  // on the accept context
    std::size_t nextSlot = 0;
    net::AcceptErrorHandler onAcceptError;
};

namespace {

std::shared_ptr<ConnectionSet> SetFor(net::WorkerPool& workers) {
    std::vector<asio::io_context*> contexts;
    for (std::size_t i = 0; i < workers.Size(); ++i) contexts.push_back(&workers.At(i));
    return std::make_shared<ConnectionSet>(std::move(contexts));
}

Task<void> HandshakeAndServe(tcp::socket socket, tls::ServerConfig& config, ConnectionInfo info,
                             Handshaking& member) {
    TLSStream stream(std::move(socket), config.Context().native_handle());
    member.Follow(stream.next_layer());
    auto [ec] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
    info.set->Unlink(member);
    if (ec || member.TimedOut()) {
        info.set->Drop();
        co_return;
    }
    // The connection is served on handlers or a coroutine of its own, so this frame and the
    // ones that waited for the handshake end now instead of lasting as long as the connection.
    if (tls::NegotiatedALPN(stream.native_handle()) == "h2") {
        ServeH2(std::move(stream), std::move(info));
        co_return;
    }
    auto executor = stream.get_executor();
    asio::co_spawn(executor, ServeH1(std::move(stream), std::move(info)), asio::detached);
}

// A client that connects and stays silent holds its socket and this small frame alone: the
// TLS state (tens of KiB of handshake buffers and library objects) is made once the first bytes of
// its ClientHello are there.
Task<void> ServeTLS(tcp::socket socket, tls::ServerConfig& config, ConnectionInfo info) {
    Handshaking member(socket, info.limits.tlsHandshake);
    info.set->Link(member, info.slot);
    auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
    boost::system::error_code availableError;
    // Readable with nothing to read: the client left without a word.
    if (waitError || socket.available(availableError) == 0 || availableError) {
        info.set->Unlink(member);
        info.set->Drop();
        co_return;
    }
    co_await HandshakeAndServe(std::move(socket), config, std::move(info), member);
}

Task<void> ServeConnection(std::shared_ptr<Server::State> state, tcp::socket socket,
                           std::size_t slot) {
    ConnectionInfo info{state->set,   slot, state->handler, {}, {}, state->tls != nullptr,
                        state->limits};
    boost::system::error_code remoteError, localError;
    info.remote = Unmapped(socket.remote_endpoint(remoteError));
    info.local = Unmapped(socket.local_endpoint(localError));
    if (remoteError || localError) {  // gone before we looked
        state->set->Drop();
        co_return;
    }
    if (!state->tls) {
        co_await ServeH1(std::move(socket), std::move(info));
        co_return;
    }
    co_await ServeTLS(std::move(socket), *state->tls, std::move(info));
}

// Accepts onto the connection slots in turn, under the listeners' one failure policy.
Task<void> AcceptLoop(std::shared_ptr<Server::State> state, std::function<void(Status)> done) {
    std::size_t slot = 0;  // of the connection being accepted
    Status ended = co_await net::AcceptEach(
        *state->acceptor,
        [&]() -> asio::io_context& {
            slot = state->nextSlot++ % state->set->Slots();
            return state->set->SlotContext(slot);
        },
        [&](tcp::socket socket) {
            state->set->Reserve();
            auto executor = socket.get_executor();
            asio::co_spawn(executor, ServeConnection(state, std::move(socket), slot),
                           asio::detached);
        },
        [&] { return state->closing; }, state->onAcceptError);
    done(ended ? Status{Error{kServerClosed}} : ended);
}

}  // namespace

Server::Server(std::shared_ptr<Handler> handler, net::WorkerPool& workers,
               std::shared_ptr<tls::ServerConfig> tls, const ServerLimits& limits)
    : state_(std::make_shared<State>(std::move(handler), workers, std::move(tls), SetFor(workers),
                                     limits)) {}

Server::~Server() = default;

void Server::Serve(const std::string& host, int64_t port, std::function<void(Status)> done) {
    asio::io_context& context = state_->workers.Next();
    auto acceptor = net::ListenTCP(context, host, port);
    if (!acceptor) {
        done(acceptor.error());
        return;
    }
    state_->acceptContext = &context;
    state_->acceptor.emplace(std::move(*acceptor));
    boost::system::error_code ignored;
    state_->port = state_->acceptor->local_endpoint(ignored).port();
    state_->set->StartTicking(state_->limits.CheckEvery());
    asio::co_spawn(context, AcceptLoop(state_, std::move(done)), asio::detached);
}

void Server::OnAcceptError(std::function<void(const Error&)> report) {
    state_->onAcceptError = std::move(report);
}

uint16_t Server::LocalPort() const {
    return state_->port;
}

void Server::Shutdown(std::function<void()> drained) {
    if (state_->acceptContext) {
        asio::post(*state_->acceptContext, [state = state_] {
            state->closing = true;
            boost::system::error_code ignored;
            state->acceptor->close(ignored);
        });
    }
    state_->set->BeginShutdown(std::move(drained));
}

}  // namespace quorvane::http
