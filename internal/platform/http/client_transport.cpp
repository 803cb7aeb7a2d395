#include "internal/platform/http/client_transport.hpp"

#include <openssl/ssl.h>

#include <charconv>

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

Task<Result<Response>> overTLS(boost::asio::ip::tcp::socket sock, Request& request,
                               const ClientSettings& s, const BackendAddress& backend,
                               const ProxyTarget* proxy, bool gzip) {
    if (s.tls == nullptr) co_return Error{"tls: no client configuration"};
    if (proxy != nullptr) {
        if (auto st = co_await OpenTunnel(sock, request.authority, *proxy); !st) {
            co_return st.error();
        }
    }
    // Named arguments only: GCC 12 mishandles temporaries in co_await expressions.
    const std::string serverName = ServerNameFor(request, backend.host);
    auto stream = co_await HandshakeTLS(std::move(sock), *s.tls, serverName, s.limits.tlsHandshake);
    if (!stream) co_return stream.error();
    if (selectedH2(*stream)) {
        const H2Settings h2{gzip, s.limits.keepAlive};
        co_return co_await H2RoundTrip(std::move(*stream), request, h2);
    }
    const H1Settings h1{gzip, s.continueTimeout, false, "", s.limits.keepAlive};
    co_return co_await H1RoundTrip(std::move(*stream), request, h1);
}

}  // namespace

std::string ServerNameFor(const Request& request, std::string_view backendHost) {
    if (request.host.empty()) return tls::ServerNameForSNI(backendHost);
    auto hp = net::SplitHostPort(request.host);
    return tls::ServerNameForSNI(hp ? hp->host : std::string_view(request.host));
}

Task<Result<Response>> ClientRoundTrip(Request& request, const ClientSettings& s) {
    auto backend = backendAddress(request.authority);
    if (!backend) co_return backend.error();
    auto proxy = ProxyFor(*s.proxies, request.scheme, backend->host, backend->port);
    if (!proxy) co_return proxy.error();
    const ProxyTarget* via = proxy->has_value() ? &**proxy : nullptr;
    auto sock = co_await DialBackend(backend->host, backend->port, via, s.proxyHeader, s.limits);
    if (!sock) co_return sock.error();
    const bool gzip = ShouldRequestGzip(request);
    Result<Response> res = Error{""};
    if (request.scheme == "https") {
        res = co_await overTLS(std::move(*sock), request, s, *backend, via, gzip);
    } else {
        H1Settings h1{gzip, s.continueTimeout, via != nullptr,
                      via != nullptr && !via->userinfo.empty() ? ProxyAuthorization(*via) : "",
                      s.limits.keepAlive};
        res = co_await H1RoundTrip(std::move(*sock), request, h1);
    }
    if (res && gzip) DecodeGzipResponse(*res);
    co_return res;
}

}  // namespace quorvane::http
