#pragma once
// The health probes, as coroutines on the health checker's I/O context: each holds one
// descriptor while it runs and answers whether the backend counts as up; why a probe
// failed is not reported, since the checker never logs it. Address literals are used as
// they are; a name is looked up off the context's thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::engine {

// Makes the close of a probe's connection a reset: a probe needs nothing past the handshake
// (or the response head), and a FIN exchange would leave a TIME_WAIT socket behind for each
// probe, tens of thousands of which slow down every later connect's search for a free port.
void CloseAbortively(boost::asio::ip::tcp::socket& socket);

// A TCP connection to host:port established within `limit`; closed at once, nothing sent.
boost::asio::awaitable<bool> ProbeTCP(boost::asio::io_context& io, std::string host, int64_t port,
                                      std::chrono::milliseconds limit);

// A connected datagram socket to host:port could be opened (the address was valid and
// resolved) within `limit`; nothing is sent.
boost::asio::awaitable<bool> ProbeUDP(boost::asio::io_context& io, std::string host, int64_t port,
                                      std::chrono::milliseconds limit);

// GET `url` over HTTP/1.1 directly (no proxy, no certificate verification, at most 10
// redirects, a new connection for every request, no header but Host); up when the final
// status is 200..399 within `limit` for the whole exchange. The body is not read.
boost::asio::awaitable<bool> ProbeHTTP(boost::asio::io_context& io, std::string url,
                                       std::chrono::milliseconds limit);

// The probe `protocol` names, compared exactly: "http" and "https" GET "<protocol>://
// <host>:<port><path>" ("/" for an empty path), "udp" the datagram socket, anything else TCP.
boost::asio::awaitable<bool> Probe(boost::asio::io_context& io, std::string protocol,
                                   std::string host, int64_t port, std::string path,
                                   std::chrono::milliseconds limit);

}  // namespace quorvane::engine
