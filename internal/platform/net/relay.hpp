#pragma once
// The byte relay between two connected sockets: two half-duplex pumps, each reading again
// only after its write completed (back-pressure), with a buffer borrowed from the worker
// thread only while data is waiting, so idle connections hold none. End of
// stream in one direction shuts down the sending side of the other socket while the
// other direction keeps flowing, so a half-close loses no byte. No time limits.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorvane::net {

// Both sockets must live on the calling coroutine's executor, which runs one handler at a
// time (a worker context). Returns when both directions have ended, or at once after a read
// or write error; both sockets are closed either way.
boost::asio::awaitable<void> Relay(boost::asio::ip::tcp::socket& a,
                                   boost::asio::ip::tcp::socket& b);

}  // namespace quorvane::net
