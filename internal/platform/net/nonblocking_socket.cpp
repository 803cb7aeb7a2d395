#include "internal/platform/net/nonblocking_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detail/socket_ops.hpp>
#include <cerrno>

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Asio keeps what it knows of a descriptor in its socket implementation's state bits, out of
// reach of its public interface (whose non-blocking setter always makes the system call).
struct SocketState : tcp::socket {
    static asio::detail::socket_ops::state_type& Of(tcp::socket& socket) {
        return (socket.*&SocketState::impl_).get_implementation().state_;
    }
};

error_code lastError() {
    return {errno, boost::system::system_category()};
}

error_code adopt(asio::io_context& io, const tcp& protocol, int fd, tcp::socket& socket) {
    tcp::socket adopted(io);
    error_code ec;
    adopted.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    auto& state = SocketState::Of(adopted);
    state |= asio::detail::socket_ops::internal_non_blocking;
    state &= ~asio::detail::socket_ops::possible_dup;
    socket = std::move(adopted);
    return {};
}

}  // namespace

error_code OpenNonBlocking(asio::io_context& io, const tcp& protocol, tcp::socket& socket) {
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            protocol.protocol());
    if (fd < 0) return lastError();
    return adopt(io, protocol, fd, socket);
}

error_code AcceptNonBlocking(tcp::acceptor& acceptor,
                             const std::function<asio::io_context&()>& place, tcp::socket& socket) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
        return lastError();
    }
    return adopt(place(), peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, socket);
}

}  // namespace quorvane::net
