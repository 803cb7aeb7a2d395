#include "internal/platform/net/nonblocking_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/detail/socket_ops.hpp>
#include <cerrno>
#include <cstring>

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Asio keeps what it knows of a descriptor in its socket implementation's state bits, out of
// reach of its public interface (whose non-blocking setter always makes the system call),
// and its socket service starts operations on the reactor.
struct SocketState : tcp::socket {
    static auto& Implementation(tcp::socket& socket) {
        return (socket.*&SocketState::impl_).get_implementation();
    }
    static asio::detail::socket_ops::state_type& Of(tcp::socket& socket) {
        return Implementation(socket).state_;
    }
    static auto& Service(tcp::socket& socket) {
        return (socket.*&SocketState::impl_).get_service();
    }
};

// The service's start of an operation, which Asio keeps to itself.
struct ServiceAccess : asio::detail::reactive_socket_service_base {
    using reactive_socket_service_base::start_op;
};

// Starts a read on `socket` the way Asio starts its own: the reactor tries it at once only
// while it may have seen readiness since a read last came back empty, else queues it.
void startRead(tcp::socket& socket, asio::detail::reactor_op* op) {
    auto& service = SocketState::Service(socket);
    (service.*&ServiceAccess::start_op)(SocketState::Implementation(socket),
                                        asio::detail::reactor::read_op, op, false, true, false);
}

// A read that finds the socket empty without looking: it ends the reactor's belief, held for
// every new descriptor and after every edge, that a read might find something at once. Only
// for a socket not yet connected, or one just found empty by a read of its own, whose every
// byte to come is an edge the reactor will see.
class NothingToRead : asio::detail::reactor_op {
  public:
    static void Tell(tcp::socket& socket) { startRead(socket, new NothingToRead); }

  private:
    NothingToRead() : reactor_op(error_code(), &NothingToRead::perform, &NothingToRead::finish) {}
    static status perform(reactor_op*) { return done_and_exhausted; }
    static void finish(void*, asio::detail::scheduler_operation* base, const error_code&,
                       std::size_t) {
        delete static_cast<NothingToRead*>(static_cast<reactor_op*>(base));
    }
};

// Whether a read's TCP_INQ note says the socket holds nothing more; false without a note.
bool leftNothing(msghdr& message) {
    for (cmsghdr* note = CMSG_FIRSTHDR(&message); note != nullptr;
         note = CMSG_NXTHDR(&message, note)) {
        if (note->cmsg_level == SOL_TCP && note->cmsg_type == TCP_CM_INQ) {
            int left = 0;
            std::memcpy(&left, CMSG_DATA(note), sizeof left);
            return left == 0;
        }
    }
    return false;
}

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
    if (error_code ec = adopt(io, protocol, fd, socket)) return ec;
    // The first read then waits for the answer instead of trying before it can have come.
    NothingToRead::Tell(socket);
    return {};
}

void ReadOutsideReactor(tcp::socket& socket) {
    NothingToRead::Tell(socket);
}

error_code AcceptNonBlocking(tcp::acceptor& acceptor,
                             const std::function<asio::io_context&()>& place, tcp::socket& socket,
                             tcp::endpoint& peer) {
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    const int fd =
        ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
        return lastError();
    }
    peer.resize(length);
    return adopt(place(), peer.protocol(), fd, socket);
}

ReactorRead::ReactorRead(void* owner, Attempt attempt, Complete complete)
    : reactor_op(error_code(), &ReactorRead::perform, &ReactorRead::finish),
      owner_(owner),
      attempt_(attempt),
      complete_(complete) {}

void ReactorRead::Start(tcp::socket& socket) {
    ec_ = error_code();
    startRead(socket, this);
}

asio::detail::reactor_op::status ReactorRead::perform(reactor_op* base) {
    auto* self = static_cast<ReactorRead*>(base);
    switch (self->attempt_(self->owner_)) {
        case Outcome::Again:
            return not_done;
        case Outcome::Done:
            return done;
        case Outcome::DoneAndEmpty:
            return done_and_exhausted;
    }
    return done;
}

void ReactorRead::finish(void* owner, asio::detail::scheduler_operation* base, const error_code&,
                         std::size_t) {
    auto* self = static_cast<ReactorRead*>(static_cast<reactor_op*>(base));
    // No owner: the context is being destroyed with the read queued.
    self->complete_(self->owner_, owner ? self->ec_ : error_code(asio::error::shut_down));
}

ReactorRead::Outcome ReadWhatIsThere(tcp::socket& socket, asio::mutable_buffer into,
                                     std::size_t& filled, error_code& ended) {
    iovec bytes{into.data(), into.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    ssize_t n;
    do {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        n = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    filled = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (n > 0) {
        return leftNothing(message) ? ReactorRead::Outcome::DoneAndEmpty
                                    : ReactorRead::Outcome::Done;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReactorRead::Outcome::Again;
    ended = n == 0 ? error_code(asio::error::eof) : lastError();
    return ReactorRead::Outcome::Done;
}

}  // namespace quorvane::net
