#pragma once
// TCP sockets made non-blocking by the call that creates them (socket and accept4 with
// SOCK_NONBLOCK | SOCK_CLOEXEC) and handed to Asio with that state known. Asio's own open and
// accept make a blocking descriptor, then spend an FIONBIO on it before the first
// asynchronous operation; and a descriptor it adopts might be a duplicate, so closing it costs
// an EPOLL_CTL_DEL. These descriptors are neither, and each saves both calls.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>

namespace quorvane::net {

// A fresh, unconnected socket of `protocol` on `io`, registered with its reactor.
boost::system::error_code OpenNonBlocking(boost::asio::io_context& io,
                                          const boost::asio::ip::tcp& protocol,
                                          boost::asio::ip::tcp::socket& socket);

// Takes one pending connection from `acceptor` (which must be non-blocking) into `socket`, on
// the context that `place` gives (asked only once a connection was taken). would_block when
// none is waiting; otherwise accept4's error.
boost::system::error_code AcceptNonBlocking(boost::asio::ip::tcp::acceptor& acceptor,
                                            const std::function<boost::asio::io_context&()>& place,
                                            boost::asio::ip::tcp::socket& socket);

}  // namespace quorvane::net
