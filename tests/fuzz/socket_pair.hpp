#pragma once
// Two connected stream sockets in one process, typed as TCP sockets so the server code runs on
// them unchanged; the fuzz input goes in one end, the code under test serves the other.

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <utility>

namespace quorvane::fuzz {

inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> SocketPair(
    boost::asio::io_context& io) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    boost::asio::ip::tcp::socket a(io), b(io);
    a.assign(boost::asio::ip::tcp::v4(), fds[0]);
    b.assign(boost::asio::ip::tcp::v4(), fds[1]);
    return {std::move(a), std::move(b)};
}

}  // namespace quorvane::fuzz
