#include "internal/platform/http/server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "internal/platform/http/connection_set.hpp"
#include "internal/platform/http/h1_connection.hpp"
#include "internal/platform/http/h2_connection.hpp"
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

// Failures that say nothing about the listener itself; accepting goes on after a pause.
bool IsTemporary(const boost::system::error_code& ec) {
    using namespace boost::system::errc;
    return ec == too_many_files_open || ec == too_many_files_open_in_system ||
           ec == no_buffer_space || ec == not_enough_memory || ec == connection_aborted ||
           ec == interrupted || ec == resource_unavailable_try_again;
}

tcp::endpoint Unmapped(const tcp::endpoint& endpoint) {
    return {net::Unmapped(endpoint.address()), endpoint.port()};
}

// A TLS connection during its handshake: closed at once by a shutdown.
class Handshaking final : public ConnectionSet::Member {
  public:
    explicit Handshaking(TLSStream& stream) : stream_(stream) {}
    void OnShutdown() override {
        boost::system::error_code ec;
        stream_.lowest_layer().close(ec);
    }

  private:
    TLSStream& stream_;
};

}  // namespace

struct Server::State {
    State(std::shared_ptr<Handler> h, net::WorkerPool& w, std::shared_ptr<tls::ServerConfig> t,
          std::shared_ptr<ConnectionSet> s)
        : handler(std::move(h)), workers(w), tls(std::move(t)), set(std::move(s)) {}

    std::shared_ptr<Handler> handler;
    net::WorkerPool& workers;
    std::shared_ptr<tls::ServerConfig> tls;
    std::shared_ptr<ConnectionSet> set;
    asio::io_context* acceptContext = nullptr;
    std::optional<tcp::acceptor> acceptor;
    uint16_t port = 0;
    bool closing = false;  // on the accept context
    std::size_t nextSlot = 0;
};

namespace {

std::shared_ptr<ConnectionSet> SetFor(net::WorkerPool& workers) {
    std::vector<asio::io_context*> contexts;
    for (std::size_t i = 0; i < workers.Size(); ++i) contexts.push_back(&workers.At(i));
    return std::make_shared<ConnectionSet>(std::move(contexts));
}

Task<void> ServeTLS(TLSStream stream, ConnectionInfo info) {
    Handshaking member(stream);
    info.set->Link(member, info.slot);
    if (info.set->ShuttingDown()) member.OnShutdown();
    auto [ec] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
    info.set->Unlink(member);
    if (ec) {
        info.set->Drop();
        co_return;
    }
    const bool h2 = tls::NegotiatedALPN(stream.native_handle()) == "h2";
    Task<void> serve = h2 ? ServeH2(std::move(stream), std::move(info))
                          : ServeH1(std::move(stream), std::move(info));
    co_await std::move(serve);
}

Task<void> ServeConnection(std::shared_ptr<Server::State> state, tcp::socket socket,
                           std::size_t slot) {
    ConnectionInfo info{state->set, slot, state->handler, {}, {}, state->tls != nullptr};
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
    co_await ServeTLS(TLSStream(std::move(socket), state->tls->Context()), std::move(info));
}

Task<void> AcceptLoop(std::shared_ptr<Server::State> state, std::function<void(Status)> done) {
    Status result = Error{kServerClosed};
    std::chrono::milliseconds pause{0};
    asio::steady_timer timer(*state->acceptContext);
    for (;;) {
        const std::size_t slot = state->nextSlot++ % state->set->Slots();
        tcp::socket socket(state->set->SlotContext(slot));
        auto [ec] = co_await state->acceptor->async_accept(socket, as_tuple(use_awaitable));
        if (ec && state->closing) break;
        if (ec && IsTemporary(ec)) {
            pause = std::clamp(pause * 2, std::chrono::milliseconds(5),
                               std::chrono::milliseconds(1000));
            timer.expires_after(pause);
            co_await timer.async_wait(as_tuple(use_awaitable));
            continue;
        }
        if (ec) {
            boost::system::error_code ignored;
            result =
                Error{"accept tcp " + net::EndpointText(state->acceptor->local_endpoint(ignored)) +
                      ": accept: " + ec.message()};
            break;
        }
        pause = std::chrono::milliseconds(0);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        state->set->Reserve();
        asio::co_spawn(socket.get_executor(), ServeConnection(state, std::move(socket), slot),
                       asio::detached);
    }
    done(result);
}

}  // namespace

Server::Server(std::shared_ptr<Handler> handler, net::WorkerPool& workers,
               std::shared_ptr<tls::ServerConfig> tls)
    : state_(
          std::make_shared<State>(std::move(handler), workers, std::move(tls), SetFor(workers))) {}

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
    asio::co_spawn(context, AcceptLoop(state_, std::move(done)), asio::detached);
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
