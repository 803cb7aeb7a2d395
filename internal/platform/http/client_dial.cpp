/*
 * Holds the steps that open a client connection to a backend, directly or through a proxy.
 * DialBackend connects and sends the PROXY header if there is one, OpenTunnel asks a proxy to
 * connect onward, and HandshakeTLS wraps the socket in TLS. For TLS through a tunnel they have to
 * run in that order, since each step writes to the same byte stream. Failures are returned as
 * Error values.
 */
#include "internal/platform/http/client_dial.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/pct_string_view.hpp>

#include "internal/platform/http/h1_parser.hpp"
#include "internal/platform/net/dial.hpp"
#include "internal/platform/proxyproto/send_header.hpp"

namespace quorvane::http {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Makes an operation return its error code as part of a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string base64(std::string_view in) {
    // Four characters for each started group of three bytes, and one more for the NUL that
    // EVP_EncodeBlock writes. For "a:b" that is 5; the returned count is 4, so the resize cuts the
    // NUL off.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The dialler takes "%s:%d" hosts, so an IPv6 literal needs its brackets back.
std::string dialHost(std::string_view host) {
    if (host.find(':') == std::string_view::npos || host.starts_with('[')) return std::string(host);
    return "[" + std::string(host) + "]";
}

}  // namespace

Task<Result<tcp::socket>> DialBackend(std::string_view host, uint16_t port,
                                      const ProxyTarget* proxy,
                                      const std::optional<ProxyHeader>& header,
                                      const DialLimits& limits, bool noDelay) {
    auto ex = co_await asio::this_coro::executor;
    // The cast is unchecked: the coroutine must run on an io_context executor.
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    // Plain statements: GCC 12 miscompiles co_await inside a conditional expression.
    const std::string target = dialHost(proxy != nullptr ? std::string_view(proxy->host) : host);
    // With a proxy, both host and port are the proxy's; the backend's own address then plays no
    // part in the dial. A PROXY header turns the last argument on whatever the caller chose.
    auto sock = co_await net::DialTCP(io, target, proxy != nullptr ? proxy->port : port,
                                      limits.connect, noDelay || header.has_value());
    if (!sock) {
        if (proxy != nullptr) co_return Error{"proxyconnect tcp: " + sock.error().message};
        co_return sock.error();
    }
    // The PROXY header has to be the first bytes on the connection, so it goes out before the
    // socket is handed to the caller.
    if (header) {
        auto st = co_await proxyproto::SendHeader(*sock, header->version, header->source,
                                                  header->destination);
        if (!st) co_return st.error();  // the socket closes on return
    }
    co_return std::move(*sock);
}

Task<Status> OpenTunnel(tcp::socket& socket, std::string_view authority, const ProxyTarget& proxy) {
    std::string req = "CONNECT ";
    req.append(authority).append(" HTTP/1.1\r\nHost: ").append(authority).append("\r\n");
    if (!proxy.userinfo.empty()) {
        req.append("Proxy-Authorization: ").append(ProxyAuthorization(proxy)).append("\r\n");
    }
    req.append("\r\n");
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(req), kTuple);
    if (wec) co_return Error{"proxyconnect tcp: " + wec.message()};
    // TLS speaks first after the tunnel, so nothing follows the proxy's answer unasked.
    boost::beast::flat_buffer buf;
    ResponseParser parser;  // the parser's head limit (8 KiB) is ample for a CONNECT answer
    // Tells the parser to expect no body after the head, as a successful CONNECT answer has none.
    parser.skip(true);
    auto [rec, rn] = co_await boost::beast::http::async_read_header(socket, buf, parser, kTuple);
    if (rec) co_return Error{"proxyconnect tcp: " + rec.message()};
    // Any status but 200 fails, with the proxy's reason phrase as the error text.
    if (parser.status() != 200) co_return Error{parser.reason()};
    co_return Status{};
}

Task<Result<asio::ssl::stream<tcp::socket>>> HandshakeTLS(tcp::socket socket,
                                                          asio::ssl::context& ctx,
                                                          const std::string& serverName,
                                                          std::chrono::milliseconds limit) {
    // The stream owns the socket from here, so each error return below also closes the connection.
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ctx);
    // The server name travels in the first handshake message, so it must be set before the
    // handshake starts. An empty name sends none.
    if (!serverName.empty() &&
        SSL_set_tlsext_host_name(stream.native_handle(), serverName.c_str()) != 1) {
        co_return Error{"tls: invalid server name \"" + serverName + "\""};
    }
    asio::steady_timer timer(stream.get_executor(), limit);
    // The first operation to complete cancels the other. Since kTuple returns errors as values, a
    // failed handshake also counts as complete and ends the wait at once, not at the time limit.
    auto outcome = co_await (stream.async_handshake(asio::ssl::stream_base::client, kTuple) ||
                             timer.async_wait(kTuple));
    if (outcome.index() == 1) co_return Error{"TLS handshake timeout"};
    auto [ec] = std::get<0>(outcome);
    if (ec) co_return Error{ec.message()};
    co_return std::move(stream);
}

std::string ProxyAuthorization(const ProxyTarget& proxy) {
    std::string credentials;
    // Split at the first colon before decoding, so that an escaped "%3A" in the user name is not
    // taken for the separator.
    const auto colon = proxy.userinfo.find(':');
    auto decode = [](std::string_view s) {
        auto pct = boost::urls::make_pct_string_view(s);
        // Text with a malformed percent escape is used as it stands.
        return pct ? pct->decode() : std::string(s);
    };
    credentials = decode(std::string_view(proxy.userinfo).substr(0, colon));
    // The colon is added even without a password: "user" becomes "user:", and "user:p%40ss"
    // becomes "user:p@ss", before the base64 step.
    credentials += ':';
    if (colon != std::string::npos) {
        credentials += decode(std::string_view(proxy.userinfo).substr(colon + 1));
    }
    return "Basic " + base64(credentials);
}

}  // namespace quorvane::http
