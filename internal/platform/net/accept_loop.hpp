#pragma once
// The accept loop of a TCP listener: accepts on the acceptor's context and hands every
// connection to the next worker context, so a connection lives on one thread for its life.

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

// Starts the loop on the acceptor's own executor. Each accepted socket is made on
// workers.Next(), gets TCP_NODELAY, and `handler` is spawned there. A failed accept goes to
// `onError` and the loop accepts again at once. Cancelling `ctx` closes the acceptor on its
// executor; the loop then ends and the future becomes ready, so a start thread can wait for
// the listener to be gone. `ctx` and `workers` must outlive the loop.
std::future<void> SpawnAcceptLoop(boost::asio::ip::tcp::acceptor acceptor, Context& ctx,
                                  WorkerPool& workers, ConnectionHandler handler,
                                  AcceptErrorHandler onError);

}  // namespace quorvane::net
