#pragma once
// Opening connections to "host:port" texts made with JoinHostPort. Name lookups run on
// the resolver's own thread, so these never block the calling worker.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "internal/platform/result.hpp"

namespace quorvane::net {

// A connected socket on `io`, with TCP_NODELAY on unless `noDelay` is false: a caller whose
// first bytes leave in one write may set it only before a second one (a lone write on a new
// connection goes out at once either way). `limit` covers the name lookup and every connect
// attempt (each resolved address in turn; the first failure is reported).
// Errors: "dial tcp 127.0.0.1:1: connect: Connection refused",
// "dial tcp: lookup nohost: no such host", "dial tcp 10.0.0.1:80: i/o timeout".
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialTCP(
    boost::asio::io_context& io, std::string_view host, int64_t port,
    std::chrono::milliseconds limit, bool noDelay = true);

// A fresh UDP socket on `io` connected to the first resolved address; no time limit.
// Connecting exchanges nothing, so an unreachable peer is no error here.
boost::asio::awaitable<Result<boost::asio::ip::udp::socket>> DialUDP(boost::asio::io_context& io,
                                                                     std::string_view host,
                                                                     int64_t port);

// For a host that is an IP literal (as DialUDP reads it): one datagram from a fresh connected
// socket that is closed right after, made with plain system calls (socket, connect, send,
// close), since nothing is ever read from it; the error is DialUDP's (a failed send is none).
// Nothing for a name, which needs DialUDP's lookup.
std::optional<Status> SendDatagram(std::string_view host, int64_t port,
                                   std::span<const char> payload);

}  // namespace quorvane::net
