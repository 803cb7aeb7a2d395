#pragma once
// HTTP/1.1 client for one request on a connection: writes the request head and streams the
// body (chunked when its length is unknown) while the response head is awaited, honours
// "Expect: 100-continue" with a time limit, passes 1xx responses on, and returns the
// response with a body reader that owns the connection. A 101 turns the connection into a
// raw byte stream. The connection ends with the response unless a pool is given.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <string>

#include "internal/platform/http/h1_client_pool.hpp"
#include "internal/platform/http/message.hpp"

namespace quorvane::http {

struct H1Settings {
    bool requestGzip = false;  // add "Accept-Encoding: gzip"
    std::chrono::milliseconds continueTimeout{1000};
    // Through a forward proxy: absolute-form target, and credentials for it when given.
    bool absoluteForm = false;
    std::string proxyAuthorization;      // value of "Proxy-Authorization", or empty
    std::chrono::seconds keepAlive{30};  // probe period, once the connection proves long-lived
    // Reuse: when `pool` is set the backend is not asked to close, and a connection whose
    // response was read to its end (and that the backend keeps open) goes back to `pool`
    // under `poolKey`. `reused` tells that the stream came from the pool; then
    // `*closedUnanswered` is set when the backend had closed it before answering, which
    // makes the request safe to send again on a new connection. A plain stream from the pool
    // comes with `read`, the read that watched it.
    h1::IdlePool* pool = nullptr;
    h1::BackendKey poolKey;
    bool reused = false;
    std::shared_ptr<h1::BackendRead> read;
    bool* closedUnanswered = nullptr;
    // False on a fresh plain connection dialled without TCP_NODELAY: the request head is its
    // first write and leaves at once; the exchange sets the option before any later write.
    bool noDelay = true;
};

// The stream is taken at the call (a reference, so that it takes no room in the caller's frame).
Task<Result<Response>> H1RoundTrip(boost::asio::ip::tcp::socket&& stream, Request& request,
                                   const H1Settings& settings);
Task<Result<Response>> H1RoundTrip(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>&& stream,
                                   Request& request, const H1Settings& settings);

}  // namespace quorvane::http
