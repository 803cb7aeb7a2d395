#pragma once
// HTTP/2 client for one request on a TLS connection of its own that negotiated "h2": one
// stream, the request body sent as the backend's flow-control window allows, and the
// response body handed on with window updates only as the reader takes it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "internal/platform/http/message.hpp"

namespace quorvane::http {

struct H2Settings {
    bool requestGzip = false;            // add "accept-encoding: gzip"
    std::chrono::seconds keepAlive{30};  // probe period, once the connection proves long-lived
};

Task<Result<Response>> H2RoundTrip(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream,
                                   Request& request, const H2Settings& settings);

}  // namespace quorvane::http
