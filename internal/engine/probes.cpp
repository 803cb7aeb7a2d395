#include "internal/engine/probes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "internal/platform/net/address.hpp"
#include "internal/platform/net/dial.hpp"

namespace quorvane::engine {
namespace {

namespace asio = boost::asio;

// Runs one dial on a private I/O context of the calling thread and reports whether it
// produced a socket, which is closed on the way out.
template <class Dial>
bool dialSucceeds(Dial dial) {
    asio::io_context io;
    std::optional<bool> ok;
    asio::co_spawn(io, dial(io), [&](std::exception_ptr error, bool dialled) {
        ok = !error && dialled;
        io.stop();  // do not wait for an abandoned name lookup
    });
    io.run();
    return ok.value_or(false);
}

}  // namespace

bool ProbeTCP(std::string_view host, int64_t port, std::chrono::milliseconds limit) {
    return dialSucceeds([&](asio::io_context& io) -> asio::awaitable<bool> {
        auto socket = co_await net::DialTCP(io, host, port, limit);
        co_return socket.ok();
    });
}

bool ProbeUDP(std::string_view host, int64_t port, std::chrono::milliseconds limit) {
    return dialSucceeds([&](asio::io_context& io) -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(io, limit);
        auto outcome = co_await (net::DialUDP(io, host, port) ||
                                 timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        co_return outcome.index() == 0 && std::get<0>(outcome).ok();
    });
}

bool Probe(std::string_view protocol, std::string_view host, int64_t port, std::string_view path,
           std::chrono::milliseconds limit) {
    if (protocol == "http" || protocol == "https") {
        std::string url(protocol);
        url += "://";
        url += net::JoinHostPort(host, port);
        url += path.empty() ? std::string_view("/") : path;
        return ProbeHTTP(url, limit);
    }
    if (protocol == "udp") return ProbeUDP(host, port, limit);
    return ProbeTCP(host, port, limit);
}

}  // namespace quorvane::engine
