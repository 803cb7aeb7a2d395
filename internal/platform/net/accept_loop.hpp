#pragma once
// The one accept loop of every TCP listener (traffic, HTTP, management API), with one policy
// for failures:
//  - the process is short of descriptors or memory (EMFILE, ENFILE, ENOMEM, ENOBUFS): pause,
//    5 ms doubling to 1 s while the shortage lasts, and report it once per burst (a burst
//    ends with the next accepted connection), so a full descriptor table never spins a core;
//  - the connection failed before it was taken (ECONNABORTED, EPROTO, a network error):
//    report it and accept again at once;
//  - anything else means the listener itself is broken: accepting ends with that error.
// SpawnAcceptLoop runs it on a descriptor of the listening socket per worker, and a connection
// lives on one worker for its whole life.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <future>
#include <memory>

#include "internal/platform/result.hpp"

namespace quorvane::net {

class Context;
class WorkerPool;

enum class AcceptFailure { Shortage, Connection, Listener };
AcceptFailure ClassifyAcceptError(const boost::system::error_code& ec);

// Owns its socket, given with its remote address; runs on the socket's worker context.
// Exceptions end only this connection.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(
    boost::asio::ip::tcp::socket, boost::asio::ip::tcp::endpoint)>;
// Takes an accepted socket and its remote address.
using AcceptedHandler =
    std::function<void(boost::asio::ip::tcp::socket, const boost::asio::ip::tcp::endpoint&)>;
// An accept failure while not closing ("accept tcp [::]:9000: accept: Too many open files").
using AcceptErrorHandler = std::function<void(const Error&)>;

// The loop over one listener, on the acceptor's executor. Each connection is accepted onto
// the context `place` gives, with the listener's TCP_NODELAY (ListenTCP sets it, and the
// kernel copies it to every connection it accepts), and goes to `accepted` with its remote
// address. A failure while `closing` says so ends the loop with success; others follow the
// policy above, reported to `onError` when it is set. Returns the error of a broken listener,
// or success once closed.
boost::asio::awaitable<Status> AcceptEach(boost::asio::ip::tcp::acceptor& acceptor,
                                          const std::function<boost::asio::io_context&()>& place,
                                          const AcceptedHandler& accepted,
                                          const std::function<bool()>& closing,
                                          const AcceptErrorHandler& onError);
// The same for a caller that needs no remote address.
boost::asio::awaitable<Status> AcceptEach(
    boost::asio::ip::tcp::acceptor& acceptor,
    const std::function<boost::asio::io_context&()>& place,
    const std::function<void(boost::asio::ip::tcp::socket)>& accepted,
    const std::function<bool()>& closing, const AcceptErrorHandler& onError);

struct Loads;
// One connection's place in its worker's count of the listener's connections, from its accept
// until this (move-only) is destroyed: a handler whose connection outlives its coroutine (a
// relay that runs by itself) hands it on to whatever the connection ends with.
class ConnectionCount {
  public:
    ConnectionCount(std::shared_ptr<Loads> loads, std::size_t worker);
    ConnectionCount(ConnectionCount&& other) noexcept = default;
    ConnectionCount& operator=(ConnectionCount&& other) noexcept;
    ~ConnectionCount();

  private:
    std::shared_ptr<Loads> loads_;
    std::size_t worker_;
};
using CountedConnectionHandler = std::function<boost::asio::awaitable<void>(
    boost::asio::ip::tcp::socket, boost::asio::ip::tcp::endpoint, ConnectionCount)>;

// `acceptor` comes from ListenTCP, best on one of the workers' contexts. Every other worker
// gets a sibling listener (ListenSibling), all waiting on one accept queue. A worker keeps
// what it accepts unless it carries more connections of this listener than the least loaded
// worker (by more than an eighth of that one's count), which then gets it; an original on a
// context of its own places every connection on the least loaded worker. `handler` is spawned
// on each socket's worker, and its connection counts until the ConnectionCount it is given
// is destroyed; failures go to `onError` (from any worker thread). Cancelling `ctx` closes
// every listener on its own executor; once all have ended `onEnded` runs (on the last loop's
// thread) and the future becomes ready, both with the error of the first listener that broke.
// `ctx` and `workers` must outlive the loops.
std::future<Status> SpawnAcceptLoop(boost::asio::ip::tcp::acceptor acceptor, Context& ctx,
                                    WorkerPool& workers, CountedConnectionHandler handler,
                                    AcceptErrorHandler onError,
                                    std::function<void(Status)> onEnded = nullptr);
// The same for a handler whose connection ends with its coroutine.
std::future<Status> SpawnAcceptLoop(boost::asio::ip::tcp::acceptor acceptor, Context& ctx,
                                    WorkerPool& workers, ConnectionHandler handler,
                                    AcceptErrorHandler onError,
                                    std::function<void(Status)> onEnded = nullptr);

}  // namespace quorvane::net
