#include "internal/platform/net/listen.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "internal/platform/net/address.hpp"
#include "internal/platform/net/op_error.hpp"

namespace quorvane::net {
namespace {

namespace ip = boost::asio::ip;
using boost::system::error_code;

// SO_REUSEPORT: several listening sockets on one address, the kernel spreading the
// connections over them.
using ReusePort = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
// TCP_INQ: every read that asks is told how much is left (the relay's way to know a socket is
// empty); a plain read is unaffected.
using ReadsTellWhatIsLeft = boost::asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_INQ>;

// The options every connection accepted on a listener inherits from it.
void setInherited(ip::tcp::acceptor& acceptor, error_code& ec) {
    acceptor.set_option(ip::tcp::no_delay(true), ec);
    if (!ec) acceptor.set_option(ReadsTellWhatIsLeft(true), ec);
}

// Where to bind; no address means every local address.
struct BindTarget {
    std::optional<ip::address> address;
    uint16_t port = 0;
    std::string text;  // as errors name it
};

template <class Protocol>
Result<BindTarget> bindTarget(boost::asio::io_context& io, std::string_view op,
                              std::string_view network, std::string_view host, int64_t port) {
    const std::string joined = JoinHostPort(host, port);
    const Result<HostPort> split = SplitHostPort(joined);
    if (!split)
        return Error{std::string(op) + " " + std::string(network) + ": " + split.error().message};
    if (port < 0 || port > 65535) return OpError(op, network, joined, "invalid port");
    BindTarget target;
    target.port = static_cast<uint16_t>(port);
    if (split->host.empty()) {
        target.text = joined;
        return target;
    }
    error_code ec;
    ip::address address = ip::make_address(split->host, ec);
    if (ec) {
        typename Protocol::resolver resolver(io);
        const auto results = resolver.resolve(split->host, "", ec);
        if (ec || results.empty()) return LookupError(op, network, split->host, ec);
        address = results.begin()->endpoint().address();
        for (const auto& entry : results) {
            if (entry.endpoint().address().is_v4()) {
                address = entry.endpoint().address();
                break;
            }
        }
    }
    target.address = address;
    target.text = EndpointText(address, target.port);
    return target;
}

// Opens `socket` for the target: a dual-stack IPv6 socket for "every address", falling
// back to IPv4 where the host has no IPv6.
template <class Socket>
error_code openFor(Socket& socket, const BindTarget& target,
                   typename Socket::endpoint_type& endpoint) {
    using Protocol = typename Socket::protocol_type;
    error_code ec;
    if (target.address) {
        endpoint = {*target.address, target.port};
        socket.open(endpoint.protocol(), ec);
        return ec;
    }
    endpoint = {ip::address_v6::any(), target.port};
    socket.open(Protocol::v6(), ec);
    if (!ec) {
        socket.set_option(ip::v6_only(false), ec);
        if (!ec) return ec;
        socket.close();
    }
    endpoint = {ip::address_v4::any(), target.port};
    socket.open(Protocol::v4(), ec);
    return ec;
}

}  // namespace

// The scope's handoff, and the operations of listen.cpp on it.
struct HandoffAccess {
    static thread_local ListenerHandoff* current;

    // The descriptor of a kept socket bound on one of `candidates`, marked taken.
    static std::optional<int> take(int type, const std::vector<ip::tcp::endpoint>& candidates) {
        ListenerHandoff* h = current;
        if (!h) return std::nullopt;
        std::lock_guard lock(h->mu_);
        for (const ip::tcp::endpoint& wanted : candidates) {
            for (ListenerHandoff::Entry& e : h->kept_) {
                if (e.taken || e.type != type || e.local != wanted) continue;
                e.taken = true;
                return e.fd;
            }
        }
        return std::nullopt;
    }

    // Keeps the descriptor of a socket just bound in the scope.
    static void keep(int type, int fd, const ip::tcp::endpoint& local) {
        ListenerHandoff* h = current;
        std::lock_guard lock(h->mu_);
        h->kept_.push_back({fd, type, local, true});
    }

    // Closes the kept sockets on `port` that no bind took; true when there were any.
    static bool releasePort(int type, uint16_t port) {
        ListenerHandoff* h = current;
        if (!h) return false;
        std::lock_guard lock(h->mu_);
        const auto released = std::erase_if(h->kept_, [&](const ListenerHandoff::Entry& e) {
            if (e.taken || e.type != type || e.local.port() != port) return false;
            // Its old owner may not have closed its own descriptor yet (a reload waits
            // only so long); shut down for reading, a listening socket stops listening at
            // once, whoever holds it, and no longer keeps the port.
            if (type == SOCK_STREAM) ::shutdown(e.fd, SHUT_RD);
            ::close(e.fd);
            return true;
        });
        return released > 0;
    }
};

thread_local ListenerHandoff* HandoffAccess::current = nullptr;

namespace {

// The addresses a bind on `target` would take, most likely first; none for port 0, which
// always gets a fresh port.
std::vector<ip::tcp::endpoint> candidates(const BindTarget& target) {
    if (target.port == 0) return {};
    if (target.address) return {{*target.address, target.port}};
    return {{ip::address_v6::any(), target.port}, {ip::address_v4::any(), target.port}};
}

template <class Endpoint>
ip::tcp::endpoint asKey(const Endpoint& endpoint) {
    return {endpoint.address(), endpoint.port()};
}

// A socket on a second descriptor of a kept one. Asio owns only descriptors that it was
// given, never one that it opened: closing one it opened skips the removal from its epoll
// set, which a socket kept open by another descriptor would then never leave.
template <class Socket>
Result<Socket> adopt(boost::asio::io_context& io, int kept) {
    const char* network = std::is_same_v<Socket, ip::tcp::acceptor> ? "tcp" : "udp";
    Socket socket(io);
    const int fd = fcntl(kept, F_DUPFD_CLOEXEC, 0);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const error_code ec(errno, boost::system::system_category());
        if (fd >= 0) ::close(fd);
        return OpError("listen", network, "?", "dup", ec);
    }
    using Protocol = typename Socket::protocol_type;
    error_code ec;
    socket.assign(local.ss_family == AF_INET6 ? Protocol::v6() : Protocol::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return OpError("listen", network, "?", "assign", ec);
    }
    return socket;
}

// A socket just bound in a scope: its descriptor goes to the scope and the caller gets a
// second one. Outside a scope, the socket unchanged.
template <class Socket>
Result<Socket> carried(boost::asio::io_context& io, Socket bound, int type) {
    if (!HandoffAccess::current) return bound;
    error_code ec;
    const auto local = bound.local_endpoint(ec);
    if (ec) return bound;
    const int fd = bound.release(ec);
    if (ec) return bound;
    HandoffAccess::keep(type, fd, asKey(local));
    return adopt<Socket>(io, fd);
}

Result<ip::tcp::acceptor> bindTCP(boost::asio::io_context& io, const BindTarget& target,
                                  error_code& cause) {
    ip::tcp::acceptor acceptor(io);
    ip::tcp::endpoint endpoint;
    if (error_code ec = openFor(acceptor, target, endpoint)) {
        return OpError("listen", "tcp", target.text, "socket", ec);
    }
    acceptor.set_option(ip::tcp::acceptor::reuse_address(true), cause);
    if (!cause) setInherited(acceptor, cause);
    if (cause) return OpError("listen", "tcp", target.text, "setsockopt", cause);
    {
        // Two listeners of this process racing for one port: without the lock both binds can
        // pass (neither listens yet) and the loser fails only in listen().
        static std::mutex bindAndListen;
        std::lock_guard lock(bindAndListen);
        if (acceptor.bind(endpoint, cause); cause) {
            return OpError("listen", "tcp", target.text, "bind", cause);
        }
        if (acceptor.listen(boost::asio::socket_base::max_listen_connections, cause); cause) {
            return OpError("listen", "tcp", target.text, "listen", cause);
        }
    }
    return acceptor;
}

Result<ip::udp::socket> bindUDP(boost::asio::io_context& io, const BindTarget& target,
                                error_code& cause) {
    ip::udp::socket socket(io);
    ip::udp::endpoint endpoint;
    if (error_code ec = openFor(socket, target, endpoint)) {
        return OpError("listen", "udp", target.text, "socket", ec);
    }
    if (socket.bind(endpoint, cause); cause) {
        return OpError("listen", "udp", target.text, "bind", cause);
    }
    return socket;
}

// A kept socket for `target` when the scope has one, else a fresh bind, retried once after
// closing untaken kept sockets on the port when it is in use; the result is kept in turn.
template <class Socket, class Bind>
Result<Socket> listenKept(boost::asio::io_context& io, const BindTarget& target, int type,
                          Bind bind) {
    if (std::optional<int> kept = HandoffAccess::take(type, candidates(target))) {
        return adopt<Socket>(io, *kept);
    }
    error_code cause;
    Result<Socket> bound = bind(io, target, cause);
    if (!bound && cause == boost::asio::error::address_in_use &&
        HandoffAccess::releasePort(type, target.port)) {
        bound = bind(io, target, cause);
    }
    if (!bound) return bound;
    return carried(io, std::move(*bound), type);
}

}  // namespace

ListenerHandoff::~ListenerHandoff() {
    Clear();
}

void ListenerHandoff::Clear() {
    std::lock_guard lock(mu_);
    for (const Entry& e : kept_) ::close(e.fd);
    kept_.clear();
}

std::size_t ListenerHandoff::Kept() {
    std::lock_guard lock(mu_);
    return kept_.size();
}

ListenerHandoff::Scope::Scope(ListenerHandoff& handoff) : previous_(HandoffAccess::current) {
    {
        std::lock_guard lock(handoff.mu_);
        for (Entry& e : handoff.kept_) e.taken = false;
    }
    HandoffAccess::current = &handoff;
}

ListenerHandoff::Scope::~Scope() {
    ListenerHandoff* handoff = HandoffAccess::current;
    HandoffAccess::current = previous_;
    std::lock_guard lock(handoff->mu_);
    std::erase_if(handoff->kept_, [](const Entry& e) {
        if (e.taken) return false;
        ::close(e.fd);
        return true;
    });
}

Result<ip::tcp::acceptor> ListenTCP(boost::asio::io_context& io, std::string_view host,
                                    int64_t port) {
    Result<BindTarget> target = bindTarget<ip::tcp>(io, "listen", "tcp", host, port);
    if (!target) return target.error();
    return listenKept<ip::tcp::acceptor>(io, *target, SOCK_STREAM, bindTCP);
}

Result<ip::tcp::acceptor> ListenSibling(boost::asio::io_context& io, ip::tcp::acceptor& original) {
    return adopt<ip::tcp::acceptor>(io, original.native_handle());
}

Result<ip::udp::socket> ListenUDP(boost::asio::io_context& io, std::string_view host,
                                  int64_t port) {
    Result<BindTarget> target = bindTarget<ip::udp>(io, "listen", "udp", host, port);
    if (!target) return target.error();
    return listenKept<ip::udp::socket>(io, *target, SOCK_DGRAM, bindUDP);
}

Result<ip::udp::socket> ListenUDPSibling(boost::asio::io_context& io, ip::udp::socket& original) {
    error_code ec;
    const ip::udp::endpoint endpoint = original.local_endpoint(ec);
    if (ec) return OpError("listen", "udp", "?", "getsockname", ec);
    const std::string text = EndpointText(endpoint);
    if (original.set_option(ReusePort(true), ec); ec) {
        return OpError("listen", "udp", text, "setsockopt", ec);
    }
    if (std::optional<int> kept = HandoffAccess::take(SOCK_DGRAM, {asKey(endpoint)})) {
        return adopt<ip::udp::socket>(io, *kept);
    }
    ip::udp::socket sibling(io);
    if (sibling.open(endpoint.protocol(), ec); ec) {
        return OpError("listen", "udp", text, "socket", ec);
    }
    if (endpoint.address().is_v6()) {
        ip::v6_only v6Only;
        original.get_option(v6Only, ec);
        if (!ec) sibling.set_option(v6Only, ec);
        if (ec) return OpError("listen", "udp", text, "setsockopt", ec);
    }
    if (sibling.set_option(ReusePort(true), ec); ec) {
        return OpError("listen", "udp", text, "setsockopt", ec);
    }
    if (sibling.bind(endpoint, ec); ec) return OpError("listen", "udp", text, "bind", ec);
    return carried(io, std::move(sibling), SOCK_DGRAM);
}

}  // namespace quorvane::net
