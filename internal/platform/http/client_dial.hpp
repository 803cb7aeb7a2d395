#pragma once
// Opening the connection for one backend request: TCP to the backend (or to the forward
// proxy chosen for it), the PROXY protocol header as the very first bytes, a CONNECT tunnel
// for TLS through a proxy, and the TLS handshake with its own time limit.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/http/body.hpp"
#include "internal/platform/http/proxy_env.hpp"
#include "internal/platform/proxyproto/header.hpp"

namespace quorvane::http {

struct DialLimits {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds tlsHandshake{10000};
    // TCP keep-alive period; set by the exchange once the connection outlives
    // net::LateKeepAlive::kDelay (a one-request connection never needs it).
    std::chrono::seconds keepAlive{30};
};

// The PROXY protocol header that starts the connection.
struct ProxyHeader {
    std::uint8_t version = 2;
    proxyproto::Address source;       // the client
    proxyproto::Address destination;  // where the client reached us
};

// TCP to host:port (without brackets) or to `proxy` when given; then `header`, if any. When
// the header cannot be formatted or written the connection is closed and that is the error.
// `noDelay` false leaves TCP_NODELAY to the caller, for a connection whose request goes out
// in one write (a PROXY header, being a write before it, sets it anyway).
Task<Result<boost::asio::ip::tcp::socket>> DialBackend(std::string_view host, uint16_t port,
                                                       const ProxyTarget* proxy,
                                                       const std::optional<ProxyHeader>& header,
                                                       const DialLimits& limits,
                                                       bool noDelay = true);

// Asks the forward proxy on `socket` for a tunnel to `authority` ("host:port").
Task<Status> OpenTunnel(boost::asio::ip::tcp::socket& socket, std::string_view authority,
                        const ProxyTarget& proxy);

// Client handshake; `serverName` empty sends no SNI.
Task<Result<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>> HandshakeTLS(
    boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx,
    const std::string& serverName, std::chrono::milliseconds limit);

// "Basic <base64 of the decoded user:password>" for a proxy URL with credentials.
std::string ProxyAuthorization(const ProxyTarget& proxy);

}  // namespace quorvane::http
