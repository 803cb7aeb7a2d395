#pragma once
// An HTTP/3 server on the UDP side of a listener's address: QUIC v1, ALPN "h3", the TLS
// configuration's certificate, one socket and one share of the connections per worker.
// Shutdown closes every connection at once with CONNECTION_CLOSE.

#include <memory>

#include "internal/platform/http/handler.hpp"
#include "internal/platform/http/listener.hpp"

namespace quorvane::net {
class WorkerPool;
}
namespace quorvane::tls {
class ServerConfig;
}

namespace quorvane::http {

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

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvane::http
