#include "internal/platform/net/listen.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <mutex>
#include <optional>
#include <string>

#include "internal/platform/net/address.hpp"
#include "internal/platform/net/op_error.hpp"

namespace quorvane::net {
namespace {

namespace ip = boost::asio::ip;
using boost::system::error_code;

// SO_REUSEPORT: several listening sockets on one address, the kernel spreading the
// connections over them.
using ReusePort = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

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

Result<ip::tcp::acceptor> ListenTCP(boost::asio::io_context& io, std::string_view host,
                                    int64_t port) {
    Result<BindTarget> target = bindTarget<ip::tcp>(io, "listen", "tcp", host, port);
    if (!target) return target.error();
    ip::tcp::acceptor acceptor(io);
    ip::tcp::endpoint endpoint;
    if (error_code ec = openFor(acceptor, *target, endpoint)) {
        return OpError("listen", "tcp", target->text, "socket", ec);
    }
    error_code ec;
    acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (ec) return OpError("listen", "tcp", target->text, "setsockopt", ec);
    {
        // Two listeners of this process racing for one port: without the lock both binds can
        // pass (neither listens yet) and the loser fails only in listen().
        static std::mutex bindAndListen;
        std::lock_guard lock(bindAndListen);
        if (acceptor.bind(endpoint, ec); ec) {
            return OpError("listen", "tcp", target->text, "bind", ec);
        }
        if (acceptor.listen(boost::asio::socket_base::max_listen_connections, ec); ec) {
            return OpError("listen", "tcp", target->text, "listen", ec);
        }
    }
    // Port sharing only once the port is ours, so every other listener still fails; it lets
    // the siblings of ListenSibling join.
    acceptor.set_option(ReusePort(true), ec);
    if (ec) return OpError("listen", "tcp", target->text, "setsockopt", ec);
    return acceptor;
}

Result<ip::tcp::acceptor> ListenSibling(boost::asio::io_context& io,
                                        const ip::tcp::acceptor& original) {
    error_code ec;
    const ip::tcp::endpoint endpoint = original.local_endpoint(ec);
    if (ec) return OpError("listen", "tcp", "?", "getsockname", ec);
    const std::string text = EndpointText(endpoint);
    ip::tcp::acceptor sibling(io);
    if (sibling.open(endpoint.protocol(), ec); ec) {
        return OpError("listen", "tcp", text, "socket", ec);
    }
    if (endpoint.address().is_v6()) {
        ip::v6_only v6Only;
        original.get_option(v6Only, ec);
        if (!ec) sibling.set_option(v6Only, ec);
        if (ec) return OpError("listen", "tcp", text, "setsockopt", ec);
    }
    sibling.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) sibling.set_option(ReusePort(true), ec);
    if (ec) return OpError("listen", "tcp", text, "setsockopt", ec);
    if (sibling.bind(endpoint, ec); ec) return OpError("listen", "tcp", text, "bind", ec);
    if (sibling.listen(boost::asio::socket_base::max_listen_connections, ec); ec) {
        return OpError("listen", "tcp", text, "listen", ec);
    }
    return sibling;
}

Result<ip::udp::socket> ListenUDP(boost::asio::io_context& io, std::string_view host,
                                  int64_t port) {
    Result<BindTarget> target = bindTarget<ip::udp>(io, "listen", "udp", host, port);
    if (!target) return target.error();
    ip::udp::socket socket(io);
    ip::udp::endpoint endpoint;
    if (error_code ec = openFor(socket, *target, endpoint)) {
        return OpError("listen", "udp", target->text, "socket", ec);
    }
    error_code ec;
    if (socket.bind(endpoint, ec); ec) return OpError("listen", "udp", target->text, "bind", ec);
    return socket;
}

Result<ip::udp::socket> ListenUDPSibling(boost::asio::io_context& io, ip::udp::socket& original) {
    error_code ec;
    const ip::udp::endpoint endpoint = original.local_endpoint(ec);
    if (ec) return OpError("listen", "udp", "?", "getsockname", ec);
    const std::string text = EndpointText(endpoint);
    if (original.set_option(ReusePort(true), ec); ec) {
        return OpError("listen", "udp", text, "setsockopt", ec);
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
    return sibling;
}

}  // namespace quorvane::net
