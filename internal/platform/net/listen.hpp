#pragma once
// Binding listeners on "host:port" texts made with JoinHostPort. An empty host means every
// local address, IPv4 and IPv6 (one dual-stack socket on [::]); a name is resolved and
// the first IPv4 address taken, else the first address. Blocking (a name lookup may run):
// call from a start thread, never from a worker.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string_view>

#include "internal/platform/result.hpp"

namespace quorvane::net {

// A listening acceptor (reuse_address on) on `io`. Errors name the operation, the address
// and the cause: "listen tcp :8080: bind: Address already in use",
// "listen tcp :70000: invalid port", "listen tcp: lookup nohost: no such host".
Result<boost::asio::ip::tcp::acceptor> ListenTCP(boost::asio::io_context& io, std::string_view host,
                                                 int64_t port);

// Another listener on the address of `original` (from ListenTCP), on `io`: the kernel
// spreads new connections over the original and its siblings, so each worker can accept
// its own. A plain bind of the port still fails; only sockets that ask for port sharing
// under the same user could join.
Result<boost::asio::ip::tcp::acceptor> ListenSibling(
    boost::asio::io_context& io, const boost::asio::ip::tcp::acceptor& original);

// A bound UDP socket on `io` (no address reuse: a second bind of a busy port fails).
Result<boost::asio::ip::udp::socket> ListenUDP(boost::asio::io_context& io, std::string_view host,
                                               int64_t port);

// Another UDP socket on the address of `original` (from ListenUDP), on `io`, as
// ListenSibling is for TCP: the kernel spreads datagrams over the sockets by their source,
// so each worker reads its own. `original` is switched to port sharing first.
Result<boost::asio::ip::udp::socket> ListenUDPSibling(boost::asio::io_context& io,
                                                      boost::asio::ip::udp::socket& original);

}  // namespace quorvane::net
