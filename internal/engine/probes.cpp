/*
 * Finds out whether a backend can be reached, by the protocol it speaks. Probe picks the coroutine
 * and passes the time limit on; TCP and UDP use the dial helpers, while for HTTP only the URL is
 * put together here before ProbeHTTP takes over.
 */
#include "internal/engine/probes.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/net/address.hpp"
#include "internal/platform/net/dial.hpp"

namespace quorvane::engine {

namespace asio = boost::asio;

// Only sets the option, which takes effect when the socket is closed, so it has to be called
// before that. The result is ignored: if the call fails, the close is merely an ordinary one.
void CloseAbortively(asio::ip::tcp::socket& socket) {
    // Past Asio's bookkeeping on purpose: a linger set through it is switched off again when
    // the socket is destroyed, so that the destructor cannot block.
    const linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

asio::awaitable<bool> ProbeTCP(asio::io_context& io, std::string host, int64_t port,
                               std::chrono::milliseconds limit) {
    auto socket = co_await net::DialTCP(io, host, port, limit);
    if (!socket) co_return false;
    CloseAbortively(*socket);
    co_return true;  // the socket closes here
}

asio::awaitable<bool> ProbeUDP(asio::io_context& io, std::string host, int64_t port,
                               std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(io, limit);
    // The dial races the timer, and the one that finishes first cancels the other. The timer's
    // as_tuple keeps its own cancellation from being thrown as an exception.
    auto outcome = co_await (net::DialUDP(io, host, port) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 means the dial finished first. It is tested before std::get<0>, which would throw if
    // the timer had won.
    co_return outcome.index() == 0 && std::get<0>(outcome).ok();
}

asio::awaitable<bool> Probe(asio::io_context& io, std::string protocol, std::string host,
                            int64_t port, std::string path, std::chrono::milliseconds limit) {
    if (protocol == "http" || protocol == "https") {
        std::string url = protocol + "://" + net::JoinHostPort(host, port);
        // Only an empty path is replaced; any other is appended as it stands and has to bring its
        // own leading slash.
        url += path.empty() ? std::string_view("/") : path;
        co_return co_await ProbeHTTP(io, std::move(url), limit);
    }
    if (protocol == "udp") co_return co_await ProbeUDP(io, std::move(host), port, limit);
    co_return co_await ProbeTCP(io, std::move(host), port, limit);
}

}  // namespace quorvane::engine
