#pragma once
// One request to one backend on a connection of its own, as the reverse proxy's transport
// needs it: outgoing proxy from the environment, the first bytes of the connection (PROXY
// header), TLS without verification with SNI from the client's Host, HTTP/2 when the backend
// selects "h2", otherwise HTTP/1.1, and transparent gzip. The connection is not reused
// unless `reuse` is set.

#include <boost/asio/ssl/context.hpp>
#include <chrono>

#include "internal/platform/http/client_dial.hpp"
#include "internal/platform/http/message.hpp"
#include "internal/platform/http/proxy_env.hpp"

namespace quorvane::http {

struct ClientSettings {
    DialLimits limits;
    std::chrono::milliseconds continueTimeout{1000};
    // Used for "https" backends; its ALPN offer decides whether HTTP/2 can be chosen.
    boost::asio::ssl::context* tls = nullptr;
    std::optional<ProxyHeader> proxyHeader;
    const ProxyEnvironment* proxies = &ProxyEnvironment::FromProcess();
    // Keep HTTP/1.1 connections to the backend open after their response, in a pool of the
    // worker, and send later requests over them. Never with a PROXY header (each connection
    // describes one client), an outgoing proxy or an upgrade. A request that cannot be sent
    // twice (a body, or a method other than GET, HEAD, OPTIONS, TRACE) always gets a new
    // connection; one that can is sent again on a new connection when the pooled one turns
    // out closed by the backend before it answered.
    bool reuse = false;
};

// request.scheme and request.authority name the backend ("http"/"https", "host:port").
Task<Result<Response>> ClientRoundTrip(Request& request, const ClientSettings& settings);

// The SNI for a request: the host part of its Host (the whole Host when it has no port or
// does not split), the backend host when the client sent no Host; none for IP literals.
std::string ServerNameFor(const Request& request, std::string_view backendHost);

}  // namespace quorvane::http
