#pragma once
// The byte relay between two connected sockets: two half-duplex directions, each reading
// again only after its write completed (back-pressure), with a buffer borrowed from the
// worker thread only while data is under way, so idle connections hold none. End of stream
// in one direction shuts down the sending side of the other socket while the other direction
// keeps flowing, so a half-close loses no byte. No time limits.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorvane::net {

// Takes both sockets, which must live on one io_context run by one thread (a worker), and
// relays until both directions have ended, or at once after a read or write error; both
// sockets are closed either way, then `done` runs. Each socket is read at once, then at each
// readiness the reactor reports (no re-arming system call per wait). While it waits the relay
// is a small object and a queued read per socket: no frame, no buffer. `a` (the client, whose
// accepted socket has its listener's TCP_NODELAY) is written as it is; `b` gets TCP_NODELAY
// before the relay's second write to it unless `bNoDelay` says it has it already, since a
// connection whose one write is the request needs none.
void StartRelay(boost::asio::ip::tcp::socket a, boost::asio::ip::tcp::socket b, bool bNoDelay,
                boost::asio::any_completion_handler<void()> done = {});

// StartRelay, awaited: takes `a` and `b` and returns once the relay has ended.
boost::asio::awaitable<void> Relay(boost::asio::ip::tcp::socket& a,
                                   boost::asio::ip::tcp::socket& b);

}  // namespace quorvane::net
