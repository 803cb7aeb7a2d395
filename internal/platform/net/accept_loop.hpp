#pragma once
// The accept loops of a TCP listener: one listening socket per worker (the original and its
// siblings sharing the port), each accepting onto its own worker, so a connection lives on
// the thread that accepted it for its whole life.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <future>

#include "internal/platform/result.hpp"

namespace quorvane::net {

class Context;
class WorkerPool;

// Owns its socket; runs on the socket's worker context. Exceptions end only this connection.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
// An accept failure while not cancelled ("accept tcp [::]:9000: accept: Too many open files").
using AcceptErrorHandler = std::function<void(const Error&)>;

// `acceptor` comes from ListenTCP, best on one of the workers' contexts. Every other worker
// gets a sibling listener (ListenSibling); an original on a context of its own hands its
// share of connections to the workers in turn. Each accepted socket gets TCP_NODELAY and
// `handler` is spawned on its worker. A failed accept goes to `onError` (from any worker
// thread) and that loop accepts again at once. Cancelling `ctx` closes every listener on
// its own executor; once all have ended the future becomes ready, so a start thread can
// wait for the port to be free. `ctx` and `workers` must outlive the loops.
std::future<void> SpawnAcceptLoop(boost::asio::ip::tcp::acceptor acceptor, Context& ctx,
                                  WorkerPool& workers, ConnectionHandler handler,
                                  AcceptErrorHandler onError);

}  // namespace quorvane::net
