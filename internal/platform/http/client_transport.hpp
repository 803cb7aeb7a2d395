#pragma once
// One request to one backend on a connection of its own, as the reverse proxy's transport
// needs it: outgoing proxy from the environment, the first bytes of the connection (PROXY
// header), TLS without verification with SNI from the client's Host, HTTP/2 when the backend
// selects "h2", otherwise HTTP/1.1, and transparent gzip. The connection is never reused.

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
};

// request.scheme and request.authority name the backend ("http"/"https", "host:port").
Task<Result<Response>> ClientRoundTrip(Request& request, const ClientSettings& settings);

// The SNI for a request: the host part of its Host (the whole Host when it has no port or
// does not split), the backend host when the client sent no Host; none for IP literals.
std::string ServerNameFor(const Request& request, std::string_view backendHost);

}  // namespace quorvane::http
