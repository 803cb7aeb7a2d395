#pragma once
// Binding listeners on "host:port" texts made with JoinHostPort. An empty host means every
// local address, IPv4 and IPv6 (one dual-stack socket on [::]); a name is resolved and
// the first IPv4 address taken, else the first address. Blocking (a name lookup may run):
// call from a start thread, never from a worker.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/platform/result.hpp"

namespace quorvane::net {

// A listening acceptor on `io`, with reuse_address, and TCP_NODELAY and TCP_INQ (reads that
// ask are told how much is left), which the kernel copies to every connection it accepts: one
// call per listener instead of one per connection (its siblings are the same socket). Errors name
// the operation, the address and the cause: "listen tcp :8080: bind: Address already in use",
// "listen tcp :70000: invalid port", "listen tcp: lookup nohost: no such host".
Result<boost::asio::ip::tcp::acceptor> ListenTCP(boost::asio::io_context& io, std::string_view host,
                                                 int64_t port);

// Another descriptor of the listening socket `original` (from ListenTCP), on `io`: each
// worker waits on the one accept queue, and a connection goes to the worker that takes it
// first, which is one with time to spare. Separate port-sharing listeners would have the
// kernel pick by a hash of the addresses instead, whatever each worker's load.
Result<boost::asio::ip::tcp::acceptor> ListenSibling(boost::asio::io_context& io,
                                                     boost::asio::ip::tcp::acceptor& original);

// A bound UDP socket on `io` (no address reuse: a second bind of a busy port fails).
Result<boost::asio::ip::udp::socket> ListenUDP(boost::asio::io_context& io, std::string_view host,
                                               int64_t port);

// Another UDP socket on the address of `original` (from ListenUDP), on `io`, sharing its
// port: the kernel spreads datagrams over the sockets by their source,
// so each worker reads its own. `original` is switched to port sharing first.
Result<boost::asio::ip::udp::socket> ListenUDPSibling(boost::asio::io_context& io,
                                                      boost::asio::ip::udp::socket& original);

// Bound sockets carried from one set of listeners to the next, so that a port whose
// listener is rebuilt never stops accepting. While a Scope is open on a thread, every socket
// that ListenTCP or ListenUDP binds there is also kept here (a second
// descriptor of the same socket), and a later bind of the same kind on the same address in a
// Scope takes a kept socket instead of binding anew (ListenUDPSibling too). Closing the old owner's
// descriptor then leaves the socket open: connections in its accept queue and datagrams in its
// buffer wait for the new owner. A bind that finds its port held by a kept socket nobody took first
// closes those and binds again, so an address that changes form (127.0.0.1:80 to :80) works; a TCP
// one stops listening then even while its old owner has not closed its descriptor yet.
class ListenerHandoff {
  public:
    ListenerHandoff() = default;
    ~ListenerHandoff();  // Clear()
    ListenerHandoff(const ListenerHandoff&) = delete;
    ListenerHandoff& operator=(const ListenerHandoff&) = delete;

    // Binds on this thread go through `handoff` until the scope ends; then the kept
    // sockets that no bind took are closed, and what stays kept is the new set's.
    class Scope {
      public:
        explicit Scope(ListenerHandoff& handoff);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        ListenerHandoff* previous_;
    };

    // Closes every kept socket (their owners' descriptors stay as they are).
    void Clear();
    // How many sockets are kept; for tests.
    std::size_t Kept();

    // One kept socket: its descriptor, SOCK_STREAM or SOCK_DGRAM, its bound address, and
    // whether a bind of the current scope took it.
    struct Entry {
        int fd = -1;
        int type = 0;
        boost::asio::ip::tcp::endpoint local;
        bool taken = false;
    };

  private:
    friend struct HandoffAccess;  // listen.cpp
    std::mutex mu_;               // binds of a reload only
    std::vector<Entry> kept_;
};

}  // namespace quorvane::net
