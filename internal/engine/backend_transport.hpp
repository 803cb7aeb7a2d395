#pragma once
// The HTTP client step of an HTTP load balancer: sends each proxied request to the backend the
// director chose, on a new connection (PROXY header first when configured, TLS and HTTP/2 to
// TLS backends as configured), then records the request in the metrics and ends its
// least-connections count. Never changed after creation, so shared freely by every request.
// With QUORVANE_BACKEND_KEEPALIVE=on (and no PROXY protocol) HTTP/1.1 backend connections are
// kept open per worker and backend and reused.

#include <cstdint>
#include <memory>
#include <string>

#include "internal/engine/strategy.hpp"
#include "internal/platform/http/client_transport.hpp"
#include "internal/platform/http/transport.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quorvane::engine {

// Context key under which the director stores the chosen models::BackendServer.
inline constexpr std::string_view kSelectedBackend = "selected_backend";

// QUORVANE_BACKEND_KEEPALIVE is "on": reuse idle backend connections (read once).
bool BackendKeepAliveFromEnvironment();

class backendTransport final : public http::Transport {
  public:
    backendTransport(uint64_t lbID, Strategy& strategy, bool proxyProtocolEnabled,
                     int64_t proxyProtocolVersion, bool http2Enabled);
    ~backendTransport() override;

    // http::Transport
    http::Task<Result<http::Response>> RoundTrip(http::Request& request) override;

  private:
    http::ClientSettings settingsFor(const http::Request& request) const;

    const uint64_t lbID;
    const bool proxyProtocolEnabled;
    const int64_t proxyProtocolVersion;
    const bool reuseConnections_;  // QUORVANE_BACKEND_KEEPALIVE=on, without the PROXY protocol

    LeastConnections* const leastConnections_;  // the strategy when it is least-connections
    // TLS client settings for "https" backends, or why they could not be made.
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::string tlsError_;
};

}  // namespace quorvane::engine
