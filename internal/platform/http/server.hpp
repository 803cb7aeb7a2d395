#pragma once
// The servers of an HTTP load balancer, built from the same handler, workers and TLS
// configuration.
//
// Server: one TCP listener, HTTP/1.1 in the clear, or TLS with HTTP/2 and HTTP/1.1 chosen by
// ALPN. Time limits on the TLS handshake, request heads and idle connections (ServerLimits),
// none on bodies and responses; request heads up to 1 MiB. Connections run on the worker
// contexts; shutdown is graceful.
//
// H3Server: the UDP side of a listener's address, QUIC v1, ALPN "h3", the TLS configuration's
// certificate, one socket and one share of the connections per worker. Shutdown closes every
// connection at once with CONNECTION_CLOSE.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/platform/http/handler.hpp"
#include "internal/platform/http/listener.hpp"
#include "internal/platform/http/server_limits.hpp"

namespace quorvane::net {
class WorkerPool;
}
namespace quorvane::tls {
class ServerConfig;
}

namespace quorvane::http {

class Server final : public Listener {
  public:
    // `tls` null: plain HTTP/1.1. The handler and the TLS configuration are kept alive by
    // the server and by each of its connections.
    Server(std::shared_ptr<Handler> handler, net::WorkerPool& workers,
           std::shared_ptr<tls::ServerConfig> tls,
           const ServerLimits& limits = ServerLimits::FromProcess());
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds host:port (blocking: a name may be resolved) and serves on the workers.
    // `done` is called once: at once with the bind error, or, when serving ends, with
    // kServerClosed after Shutdown or the accept error that ended it.
    void Serve(const std::string& host, int64_t port, std::function<void(Status)> done) override;
    // Where accept failures are reported (net::AcceptEach's policy: a shortage once per
    // burst); unset, they are not reported. Call before Serve.
    void OnAcceptError(std::function<void(const Error&)> report);
    // The bound port once Serve has bound (port 0 picks a free one), else 0.
    uint16_t LocalPort() const override;

    // Closes the listener at once and every idle connection; busy or new ones (a request or
    // a handshake on the way) close after their response. `drained` is called once no counted
    // connection is left (connections taken over by a protocol switch are not counted). Once.
    void Shutdown(std::function<void()> drained) override;

    // Shared with the accept loop and the connections, so it outlives the Server object.
    struct State;

  private:
    std::shared_ptr<State> state_;
};

class H3Server final : public Listener {
  public:
    H3Server(std::shared_ptr<Handler> handler, net::WorkerPool& workers,
             std::shared_ptr<tls::ServerConfig> tls);
    ~H3Server() override;
    H3Server(const H3Server&) = delete;
    H3Server& operator=(const H3Server&) = delete;

    // Listener
    void Serve(const std::string& host, int64_t port, std::function<void(Status)> done) override;
    uint16_t LocalPort() const override;
    void Shutdown(std::function<void()> drained) override;

    // Shared with the endpoints, so it outlives the H3Server object.
    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvane::http
