#pragma once
// TCP sockets made non-blocking by the call that creates them (socket and accept4 with
// SOCK_NONBLOCK | SOCK_CLOEXEC) and handed to Asio with that state known. Asio's own open and
// accept make a blocking descriptor, then spend an FIONBIO on it before the first
// asynchronous operation; and a descriptor it adopts might be a duplicate, so closing it costs
// an EPOLL_CTL_DEL. These descriptors are neither, and each saves both calls.

#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>

namespace quorvane::net {

// A fresh, unconnected socket of `protocol` on `io`, registered with its reactor, which knows
// that it holds nothing to read yet: the first read waits for the first bytes instead of
// trying once before they can have come.
boost::system::error_code OpenNonBlocking(boost::asio::io_context& io,
                                          const boost::asio::ip::tcp& protocol,
                                          boost::asio::ip::tcp::socket& socket);

// Tells the reactor, right after a read made outside it found `socket` empty or drained and
// with no read of it pending, that its next read waits for an edge instead of trying once
// first. Costs no system call.
void ReadOutsideReactor(boost::asio::ip::tcp::socket& socket);

// Takes one pending connection from `acceptor` (which must be non-blocking) into `socket`, on
// the context that `place` gives (asked only once a connection was taken), and its remote
// address into `peer`, as accept4 reports it. would_block when none is waiting; otherwise
// accept4's error.
boost::system::error_code AcceptNonBlocking(boost::asio::ip::tcp::acceptor& acceptor,
                                            const std::function<boost::asio::io_context&()>& place,
                                            boost::asio::ip::tcp::socket& socket,
                                            boost::asio::ip::tcp::endpoint& peer);

// A read of a socket that Asio's epoll reactor runs at readiness without re-arming the
// descriptor. The reactor registers every socket once, edge-triggered for reading, and its
// async_wait re-arms the socket with an EPOLL_CTL_MOD every time, since it cannot know whether
// an edge came while nothing waited. A ReactorRead is tried at once while the reactor may have
// seen readiness since the last try came back empty, else queued for the next edge: one recv
// per readiness and no epoll_ctl, with no buffer held while it waits (the attempt brings one).
class ReactorRead : boost::asio::detail::reactor_op {
  public:
    enum class Outcome {
        Again,        // nothing there: tried again at the next edge
        Done,         // read something, or the end, or an error: `complete` follows
        DoneAndEmpty  // Done, and the socket holds nothing more: the next Start waits at once
    };
    // Both run on the socket's thread with `owner`. `attempt` reads, from within Start or at an
    // edge. `complete` runs after Done (posted, never within Start); with operation_aborted
    // when the socket was closed first; with shut_down when the context is destroyed with the
    // read pending, when nothing but the owner's own memory may be touched.
    using Attempt = Outcome (*)(void* owner);
    using Complete = void (*)(void* owner, const boost::system::error_code& ec);

    ReactorRead(void* owner, Attempt attempt, Complete complete);

    // One pending read at a time. Until `complete` has run the descriptor stays open (or is
    // closed through its socket); the socket object may be moved meanwhile, since the pending
    // read belongs to the descriptor's registration, which moves with it.
    void Start(boost::asio::ip::tcp::socket& socket);

  private:
    static status perform(reactor_op* base);
    static void finish(void* owner, boost::asio::detail::scheduler_operation* base,
                       const boost::system::error_code& ec, std::size_t bytes);

    void* owner_;
    Attempt attempt_;
    Complete complete_;
};

// One read of what `socket` holds now, for an Attempt: the bytes go to `into` and their count
// to `filled`; an end of stream or a failure goes to `ended` (and is Done). Again when nothing
// is there. A socket with TCP_INQ (one accepted from ListenTCP's listener) says how much it
// still holds, an end of stream counting as one byte: DoneAndEmpty when that is nothing, so the
// next read waits for an edge instead of finding nothing first.
ReactorRead::Outcome ReadWhatIsThere(boost::asio::ip::tcp::socket& socket,
                                     boost::asio::mutable_buffer into, std::size_t& filled,
                                     boost::system::error_code& ended);

}  // namespace quorvane::net
