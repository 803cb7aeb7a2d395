#pragma once
// Opening connections to "host:port" texts made with JoinHostPort. Name lookups run on
// the resolver's own thread, so these never block the calling worker.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "internal/platform/result.hpp"

namespace quorvane::net {

// A connected socket on `io` with TCP_NODELAY on. `limit` covers the name lookup and every
// connect attempt (each resolved address in turn; the first failure is reported).
// Errors: "dial tcp 127.0.0.1:1: connect: Connection refused",
// "dial tcp: lookup nohost: no such host", "dial tcp 10.0.0.1:80: i/o timeout".
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialTCP(
    boost::asio::io_context& io, std::string_view host, int64_t port,
    std::chrono::milliseconds limit);

// A fresh UDP socket on `io` connected to the first resolved address; no time limit.
// Connecting exchanges nothing, so an unreachable peer is no error here.
boost::asio::awaitable<Result<boost::asio::ip::udp::socket>> DialUDP(boost::asio::io_context& io,
                                                                     std::string_view host,
                                                                     int64_t port);

}  // namespace quorvane::net
