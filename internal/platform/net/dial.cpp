/*
 * Opens outgoing TCP and UDP sockets and sends single datagrams. Every entry point first goes
 * through dialTarget, which rejects bad input and recognises IP literals, so a literal never
 * reaches the resolver. DialTCP connects a literal directly; a name goes to dialNameOnStrand,
 * which awaits lookupTCP and then runs connectOne on the addresses in order. One deadline, fixed
 * in DialTCP, covers the lookup and all connects together. The UDP functions take no deadline, and
 * SendDatagram works synchronously, outside any coroutine.
 */
#include "internal/platform/net/dial.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/platform/net/address.hpp"
#include "internal/platform/net/nonblocking_socket.hpp"
#include "internal/platform/net/op_error.hpp"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
// Makes awaited operations return their error code as a value instead of throwing, so timeouts and
// refusals stay on the normal path.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Host and port checked the way every dial reads them.
struct Target {
    std::string host;
    std::string service;  // the port as decimal text
    uint16_t port = 0;
    std::optional<ip::address> numeric;  // the host when it is an IP literal
};

// Joining and splitting again applies the bracket rules to the host: "[::1]" yields the host
// "::1", while a bare "::1" with port 80 becomes "::1:80" and fails with too many colons.
Result<Target> dialTarget(std::string_view network, std::string_view host, int64_t port) {
    const std::string address = JoinHostPort(host, port);
    const Result<HostPort> split = SplitHostPort(address);
    if (!split) return Error{"dial " + std::string(network) + ": " + split.error().message};
    if (port < 0 || port > 65535) return OpError("dial", network, address, "invalid port");
    Target target;
    // Copied into strings, because the split views point into the local address text, which is
    // gone after the return.
    target.host = split->host;
    target.service = split->port;
    target.port = static_cast<uint16_t>(port);
    error_code ec;
    if (const ip::address address = ip::make_address(target.host, ec); !ec) {
        target.numeric = address;
    }
    return target;
}

// One lookup that the caller may abandon at its deadline: getaddrinfo cannot be interrupted,
// so the handler keeps the state alive and wakes the waiter if it is still waiting.
// Handler and waiter share one strand.
struct Lookup {
    explicit Lookup(const asio::any_io_executor& strand) : resolver(strand), wake(strand) {}
    ip::tcp::resolver resolver;
    asio::steady_timer wake;
    ip::tcp::resolver::results_type results;
    error_code ec;
    bool done = false;
};

awaitable<Result<ip::tcp::resolver::results_type>> lookupTCP(const Target& target,
                                                             Clock::time_point deadline) {
    auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    lookup->wake.expires_at(deadline);
    lookup->resolver.async_resolve(target.host, target.service,
                                   [lookup](error_code ec, ip::tcp::resolver::results_type r) {
                                       lookup->ec = ec;
                                       lookup->results = std::move(r);
                                       lookup->done = true;
                                       lookup->wake.cancel();
                                   });
    // The timer serves as the wake-up signal: it fires at the deadline, or the resolve handler
    // cancels it earlier. The wait's own error code is dropped, since done alone tells whether an
    // answer arrived, even when both happen close together.
    co_await lookup->wake.async_wait(kTuple);
    if (!lookup->done) {
        // The handler still runs later with its own reference to the state; its cancel of the
        // timer then finds no waiter.
        lookup->resolver.cancel();
        co_return LookupError("dial", "tcp", target.host, "i/o timeout");
    }
    if (lookup->ec || lookup->results.empty()) {
        co_return LookupError("dial", "tcp", target.host, lookup->ec);
    }
    co_return std::move(lookup->results);
}

// Connects without the reactor where it can: on loopback the handshake is over by the time
// connect returns, which getpeername confirms. Only a connection still under way waits for
// writability (with the deadline) and reads its outcome; that saves a poll, an epoll_ctl, a
// getsockopt and a timer per connection.
awaitable<Result<ip::tcp::socket>> connectOne(asio::io_context& io, const ip::tcp::endpoint& ep,
                                              Clock::time_point deadline, bool noDelay) {
    using namespace asio::experimental::awaitable_operators;
    ip::tcp::socket socket(io);
    error_code ec = OpenNonBlocking(io, ep.protocol(), socket);
    if (ec) co_return OpError("dial", "tcp", EndpointText(ep), "socket", ec);
    if (noDelay) socket.set_option(ip::tcp::no_delay(true), ec);
    const int fd = socket.native_handle();
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0)
        co_return std::move(socket);
    // On a non-blocking socket EINPROGRESS means the handshake goes on in the background; other
    // errors are final for this address.
    if (errno != EINPROGRESS) {
        co_return OpError("dial", "tcp", EndpointText(ep), "connect",
                          error_code(errno, boost::system::system_category()));
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
        co_return std::move(socket);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // Neither wait throws, so the first to finish decides and the other is cancelled: index 0 is
    // the socket, index 1 the timer. The deadline is absolute, so one that has already passed
    // fires at once.
    auto outcome = co_await (socket.async_wait(ip::tcp::socket::wait_write, kTuple) ||
                             timer.async_wait(kTuple));
    if (outcome.index() == 1) co_return OpError("dial", "tcp", EndpointText(ep), "i/o timeout");
    if (std::tie(ec) = std::get<0>(outcome); !ec) {
        // Writability only says that the attempt is over, for a refused connection too. SO_ERROR
        // holds the outcome, and 0 becomes an error code that tests as success.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        ec = error_code(error, boost::system::system_category());
    }
    if (ec) co_return OpError("dial", "tcp", EndpointText(ep), "connect", ec);
    co_return std::move(socket);
}

// A name: look it up, then try each address in turn until the deadline.
awaitable<std::optional<Result<ip::tcp::socket>>> dialNameOnStrand(asio::io_context& io,
                                                                   Target target,
                                                                   Clock::time_point deadline,
                                                                   bool noDelay) {
    Result<ip::tcp::resolver::results_type> results = co_await lookupTCP(target, deadline);
    if (!results) co_return results.error();
    // The first failure is the one reported, whatever later addresses return. It is set by the
    // time the loop ends, because lookupTCP turns an empty result into an error and so at least
    // one address is tried.
    std::optional<Error> first;
    for (const auto& entry : *results) {
        Result<ip::tcp::socket> socket =
            co_await connectOne(io, entry.endpoint(), deadline, noDelay);
        if (socket) co_return std::move(socket);
        if (!first) first = socket.error();
        // Addresses share the deadline rather than getting a slice each: with a limit of 3000 ms,
        // a first address that hangs uses it all and the second is not tried.
        if (Clock::now() >= deadline) break;
    }
    co_return *first;
}

}  // namespace

awaitable<Result<ip::tcp::socket>> DialTCP(asio::io_context& io, std::string_view host,
                                           int64_t port, std::chrono::milliseconds limit,
                                           bool noDelay) {
    Result<Target> target = dialTarget("tcp", host, port);
    if (!target) co_return target.error();
    const Clock::time_point deadline = Clock::now() + limit;
    if (target->numeric) {
        co_return co_await connectOne(io, {*target->numeric, target->port}, deadline, noDelay);
    }
    // On a strand of its own: the abandoned-lookup state must never be touched by two
    // threads, whatever the caller's executor.
    auto dialled = co_await asio::co_spawn(
        asio::make_strand(io), dialNameOnStrand(io, std::move(*target), deadline, noDelay),
        asio::use_awaitable);
    // The optional is there because co_spawn needs a default value to pass along when the
    // coroutine throws, and a socket has none. Such an exception is rethrown at the co_await
    // above, so a value is present here.
    co_return std::move(*dialled);
}

awaitable<Result<ip::udp::socket>> DialUDP(asio::io_context& io, std::string_view host,
                                           int64_t port) {
    Result<Target> target = dialTarget("udp", host, port);
    if (!target) co_return target.error();
    ip::udp::endpoint endpoint;
    error_code ec;
    if (target->numeric) {
        endpoint = {*target->numeric, target->port};
    } else {
        ip::udp::resolver resolver(io);
        ip::udp::resolver::results_type results;
        std::tie(ec, results) =
            co_await resolver.async_resolve(target->host, target->service, kTuple);
        if (ec || results.empty()) co_return LookupError("dial", "udp", target->host, ec);
        // Only the first address is used. Connecting a UDP socket just fixes its peer and sends
        // nothing, so trying further addresses would not reveal which one answers.
        endpoint = results.begin()->endpoint();
    }
    ip::udp::socket socket(io);
    socket.open(endpoint.protocol(), ec);
    if (ec) co_return OpError("dial", "udp", EndpointText(endpoint), "socket", ec);
    // Success here means that the kernel accepted the peer address, not that anything listens
    // there.
    socket.connect(endpoint, ec);
    if (ec) co_return OpError("dial", "udp", EndpointText(endpoint), "connect", ec);
    co_return std::move(socket);
}

// Sends one datagram without suspending or resolving. An empty optional means the host is a name
// and nothing was sent, so the caller has to take a path that can look it up. The outcome of the
// send itself is not reported: a success status says only that the socket was opened and
// connected.
std::optional<Status> SendDatagram(std::string_view host, int64_t port,
                                   std::span<const char> payload) {
    Result<Target> target = dialTarget("udp", host, port);
    if (!target) return Status{target.error()};
    if (!target->numeric) return std::nullopt;
    const ip::udp::endpoint to(*target->numeric, target->port);
    // Non-blocking, so a full send buffer drops the datagram instead of stalling the calling
    // thread.
    const int fd = ::socket(to.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return OpError("dial", "udp", EndpointText(to), "socket",
                       error_code(errno, boost::system::system_category()));
    }
    if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0) {
        // Saved before close, which may overwrite errno.
        const error_code ec(errno, boost::system::system_category());
        ::close(fd);
        return OpError("dial", "udp", EndpointText(to), "connect", ec);
    }
    (void)::send(fd, payload.data(), payload.size(), 0);
    ::close(fd);
    return Status{};
}

}  // namespace quorvane::net
