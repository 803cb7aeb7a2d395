/*
 * Starts and stops the HTTP/3 listener across the worker pool. Serve loads the credentials, binds
 * the sockets, and builds one QuicEndpoint for each around a shared block of handler, credentials
 * and secrets. Shutdown closes the endpoints, and the last to finish reports to both callbacks.
 * State is held by shared_ptr, so closing can complete after the H3Server is gone.
 */
#include <gnutls/crypto.h>

#include <atomic>
#include <mutex>

#include "internal/platform/http/quic_credentials.hpp"
#include "internal/platform/http/quic_endpoint.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/net/worker_pool.hpp"

namespace quorvane::http {

struct H3Server::State {
    State(std::shared_ptr<Handler> h, net::WorkerPool& w, std::shared_ptr<tls::ServerConfig> t)
        : handler(std::move(h)), workers(w), tls(std::move(t)) {}

    std::shared_ptr<Handler> handler;
    // Held by reference, so the pool has to outlive this State.
    net::WorkerPool& workers;
    std::shared_ptr<tls::ServerConfig> tls;
    std::vector<std::shared_ptr<QuicEndpoint>> endpoints;
    std::atomic<uint16_t> port = 0;  // read by the HTTPS side's Alt-Svc
    std::function<void(Status)> done;
    std::once_flag shutdown;
};

H3Server::H3Server(std::shared_ptr<Handler> handler, net::WorkerPool& workers,
                   std::shared_ptr<tls::ServerConfig> tls)
    : state_(std::make_shared<State>(std::move(handler), workers, std::move(tls))) {}

H3Server::~H3Server() = default;

void H3Server::Serve(const std::string& host, int64_t port, std::function<void(Status)> done) {
    auto credentials = QuicCredentials::From(state_->tls);
    if (!credentials) {
        done(credentials.error());
        return;
    }
    std::vector<boost::asio::io_context*> contexts;
    for (std::size_t i = 0; i < state_->workers.Size(); ++i) {
        contexts.push_back(&state_->workers.At(i));
    }
    auto sockets = BindQuicSockets(contexts, host, port);
    if (!sockets) {
        done(sockets.error());
        return;
    }
    boost::system::error_code ec;
    // Port 0 lets the system choose, so the real port is read back from the first socket.
    const uint16_t bound = sockets->front().local_endpoint(ec).port();
    auto shared = std::make_shared<QuicServerShared>();
    shared->handler = state_->handler;
    shared->credentials = std::move(*credentials);
    // Drawn once before any endpoint exists, so all of them work with the same secrets.
    gnutls_rnd(GNUTLS_RND_KEY, shared->resetSecret.data(), shared->resetSecret.size());
    gnutls_rnd(GNUTLS_RND_KEY, shared->tokenSecret.data(), shared->tokenSecret.size());
    for (std::size_t i = 0; i < sockets->size(); ++i) {
        state_->endpoints.push_back(
            std::make_shared<QuicEndpoint>(shared, i, std::move((*sockets)[i])));
        shared->endpoints.push_back(state_->endpoints.back());
    }
    state_->done = std::move(done);
    // Endpoints start only after all are listed in shared and done is stored, so none runs against
    // a half-filled setup.
    for (auto& endpoint : state_->endpoints) endpoint->Start();
    state_->port = bound;
}

uint16_t H3Server::LocalPort() const {
    return state_->port;
}

void H3Server::Shutdown(std::function<void()> drained) {
    std::call_once(state_->shutdown, [&] {
        auto state = state_;
        // Nothing was bound, so there is nothing to wait for.
        if (state->endpoints.empty()) {
            drained();
            return;
        }
        auto left = std::make_shared<std::atomic<std::size_t>>(state->endpoints.size());
        for (auto& endpoint : state->endpoints) {
            endpoint->Close([state, left, drained] {
                // fetch_sub returns the old count. With four endpoints the callbacks see 4, 3, 2
                // and 1, and the one that sees 1 finishes the shutdown.
                if (left->fetch_sub(1) != 1) return;
                // Cleared before it is called, so done cannot run twice; it runs ahead of drained.
                if (state->done) std::exchange(state->done, nullptr)(Error{kServerClosed});
                drained();
            });
        }
    });
}

}  // namespace quorvane::http
