#include "internal/platform/http/client_transport.hpp"

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <memory>

#include "internal/platform/http/gzip_body.hpp"
#include "internal/platform/http/h1_client.hpp"
#include "internal/platform/http/h2_client.hpp"
#include "internal/platform/net/address.hpp"
#include "internal/platform/tls/client_context.hpp"

namespace quorvane::http {

namespace {

struct BackendAddress {
    std::string host;  // without brackets
    uint16_t port = 0;
};

Result<BackendAddress> backendAddress(std::string_view authority) {
    auto hp = net::SplitHostPort(authority);
    if (!hp) return Error{"dial tcp: " + hp.error().message};
    unsigned port = 0;
    auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (ec != std::errc{} || end != hp->port.data() + hp->port.size() || port > 65535) {
        return Error{"dial tcp: address " + std::string(authority) + ": invalid port"};
    }
    return BackendAddress{std::string(hp->host), static_cast<uint16_t>(port)};
}

bool selectedH2(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream) {
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
    return len == 2 && proto[0] == 'h' && proto[1] == '2';
}

// Where one request goes: the backend, the outgoing proxy if any, TLS and its server name.
// Worked out before the round trip's coroutine needs it, so its frame holds only this.
struct Route {
    BackendAddress backend;
    std::unique_ptr<ProxyTarget> via;  // rarely set, so no room is kept for it
    bool tls = false;
    std::string serverName;
};

Result<Route> routeFor(const Request& request, const ClientSettings& s) {
    auto backend = backendAddress(request.authority);
    if (!backend) return backend.error();
    auto proxy = ProxyFor(*s.proxies, request.scheme, backend->host, backend->port);
    if (!proxy) return proxy.error();
    Route route{std::move(*backend), nullptr, request.scheme == "https", {}};
    if (proxy->has_value()) route.via = std::make_unique<ProxyTarget>(std::move(**proxy));
    if (route.tls) route.serverName = ServerNameFor(request, route.backend.host);
    return route;
}

// The HTTP/1.1 settings of one request; with reuse, the pool of this worker and the key (the
// settings are the only place that holds it, so it takes no second room in the frame).
H1Settings h1Settings(const ClientSettings& s, const Request& request, const Route& route,
                      const boost::asio::any_io_executor& ex) {
    const ProxyTarget* via = route.via.get();
    H1Settings h1;
    h1.requestGzip = ShouldRequestGzip(request);
    h1.continueTimeout = s.continueTimeout;
    h1.absoluteForm = via != nullptr;
    if (via != nullptr && !via->userinfo.empty()) h1.proxyAuthorization = ProxyAuthorization(*via);
    h1.keepAlive = s.limits.keepAlive;
    if (s.reuse && !s.proxyHeader && via == nullptr && !request.headers.Has("Connection")) {
        auto& io = static_cast<boost::asio::io_context&>(
            boost::asio::query(ex, boost::asio::execution::context));
        h1.pool = &h1::IdlePool::Of(io);
        h1.poolKey = h1::BackendKey{route.backend.host, route.backend.port,
                                    route.tls ? s.tls : nullptr, route.serverName};
    }
    return h1;
}

// The socket and the settings are copied here, not into the caller's frame.
Task<Result<Response>> overTLS(boost::asio::ip::tcp::socket&& socket, Request& request,
                               const ClientSettings& s, const std::string& serverName,
                               const ProxyTarget* proxy, const H1Settings& settings) {
    boost::asio::ip::tcp::socket sock = std::move(socket);
    if (s.tls == nullptr) co_return Error{"tls: no client configuration"};
    H1Settings h1 = settings;
    // Inside a tunnel the request is the backend's own: origin form, no proxy credentials.
    h1.absoluteForm = false;
    h1.proxyAuthorization.clear();
    if (proxy != nullptr) {
        if (auto st = co_await OpenTunnel(sock, request.authority, *proxy); !st) {
            co_return st.error();
        }
    }
    auto stream = co_await HandshakeTLS(std::move(sock), *s.tls, serverName, s.limits.tlsHandshake);
    if (!stream) co_return stream.error();
    if (selectedH2(*stream)) {
        const H2Settings h2{h1.requestGzip, s.limits.keepAlive};
        co_return co_await H2RoundTrip(std::move(*stream), request, h2);
    }
    co_return co_await H1RoundTrip(std::move(*stream), request, h1);
}

bool mayResend(const Request& request) {
    if (request.body != nullptr) return false;
    for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE"}) {
        if (request.method == m) return true;
    }
    return false;
}

// The request's exchange on a pooled connection, when the pool has one; `h1` says so.
template <class Stream>
std::optional<Task<Result<Response>>> overPooled(h1::IdlePool& pool, Request& request,
                                                 H1Settings& h1) {
    auto idle = pool.Take<Stream>(h1.poolKey);
    if (!idle) return std::nullopt;
    h1.reused = true;
    h1.read = std::move(idle->read);
    return H1RoundTrip(std::move(idle->stream), request, h1);
}

}  // namespace

std::string ServerNameFor(const Request& request, std::string_view backendHost) {
    if (request.host.empty()) return tls::ServerNameForSNI(backendHost);
    auto hp = net::SplitHostPort(request.host);
    return tls::ServerNameForSNI(hp ? hp->host : std::string_view(request.host));
}

// Names no more locals than it needs: the frame then fits the worker's recycled blocks.
Task<Result<Response>> ClientRoundTrip(Request& request, const ClientSettings& s) {
    auto route = routeFor(request, s);
    if (!route) co_return route.error();
    const ProxyTarget* via = route->via.get();
    H1Settings h1 = h1Settings(s, request, *route, co_await boost::asio::this_coro::executor);
    std::optional<Result<Response>> res;
    if (h1.pool != nullptr && mayResend(request)) {
        bool closedUnanswered = false;
        h1.closedUnanswered = &closedUnanswered;
        auto pooled = route->tls ? overPooled<h1::TLSStream>(*h1.pool, request, h1)
                                 : overPooled<h1::PlainStream>(*h1.pool, request, h1);
        if (pooled) {
            res = co_await std::move(*pooled);
            // The backend had closed it before answering: a new connection follows.
            if (!*res && closedUnanswered) res.reset();
        }
        h1.reused = false;
        h1.read.reset();
        h1.closedUnanswered = nullptr;
    }
    if (!res) {
        // A plain connection for one request writes it once, so it needs no TCP_NODELAY
        // unless it writes more; one that may be pooled, tunnels or speaks TLS writes more.
        const bool loneWrite = !route->tls && via == nullptr && h1.pool == nullptr;
        auto sock = co_await DialBackend(route->backend.host, route->backend.port, via,
                                         s.proxyHeader, s.limits, !loneWrite);
        if (!sock) co_return sock.error();
        if (route->tls) {
            res = co_await overTLS(std::move(*sock), request, s, route->serverName, via, h1);
        } else {
            h1.noDelay = !loneWrite || s.proxyHeader.has_value();
            res = co_await H1RoundTrip(std::move(*sock), request, h1);
        }
    }
    if (*res && h1.requestGzip) DecodeGzipResponse(**res);
    co_return std::move(*res);
}

}  // namespace quorvane::http
