#pragma once
// Host and port texts: joined as "%s:%d" everywhere (no brackets added, so an IPv6
// literal must already carry them), split back for resolution and for client addresses.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/result.hpp"

namespace quorvane::net {

// "%s:%d" exactly: JoinHostPort("", 9000) is ":9000", JoinHostPort("[::1]", 80) "[::1]:80".
std::string JoinHostPort(std::string_view host, int64_t port);

// Views into the text given to SplitHostPort.
struct HostPort {
    std::string_view host;  // without brackets
    std::string_view port;  // as written; may be empty or not a number
};

// "127.0.0.1:80" → {"127.0.0.1", "80"}, "[::1]:80" → {"::1", "80"}, ":80" → {"", "80"}.
// Fails, naming the address, when the port is missing, a bracket is unbalanced or an
// unbracketed host holds a colon ("address ::1:80: too many colons in address").
Result<HostPort> SplitHostPort(std::string_view address);

// An IPv4-mapped IPv6 address as the IPv4 address it carries; any other unchanged.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

// The IP of an address as text without brackets; IPv4-mapped IPv6 shown as IPv4.
std::string HostOf(const boost::asio::ip::address& address);
template <class Endpoint>
std::string HostOf(const Endpoint& endpoint) {
    return HostOf(endpoint.address());
}

// "ip:port" with brackets around IPv6 ("[::1]:80"), as errors name an endpoint.
std::string EndpointText(const boost::asio::ip::address& address, uint16_t port);
template <class Endpoint>
std::string EndpointText(const Endpoint& endpoint) {
    return EndpointText(endpoint.address(), endpoint.port());
}

}  // namespace quorvane::net
