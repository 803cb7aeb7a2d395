/*
 * Builds and parses the host and port texts used for dialling and for error messages.
 * SplitHostPort cuts at the last colon and then rejects whatever makes that cut ambiguous; the
 * HostPort it returns points into the caller's text. HostOf and EndpointText both pass addresses
 * through Unmapped first, so an IPv4-mapped IPv6 address prints like plain IPv4 and gets no
 * brackets.
 */
#include "internal/platform/net/address.hpp"

#include <charconv>

namespace quorvane::net {

std::string JoinHostPort(std::string_view host, int64_t port) {
    // The longest int64_t text has 20 characters, sign included, so to_chars cannot run out of
    // room and its error code is not checked.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    std::string out;
    out.reserve(host.size() + 1 + static_cast<std::size_t>(end - digits));
    out.append(host).append(1, ':').append(digits, end);
    return out;
}

namespace {

Error splitError(std::string_view address, std::string_view why) {
    return Error{"address " + std::string(address) + ": " + std::string(why)};
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return splitError(address, "missing port in address");
    HostPort out;
    out.port = address.substr(colon + 1);
    std::size_t openFrom = 0;  // where a '[' or ']' may no longer appear
    std::size_t closeFrom = 0;
    if (!address.empty() && address.front() == '[') {
        const std::size_t end = address.find(']');
        if (end == std::string_view::npos) return splitError(address, "missing ']' in address");
        // The bracket must close right before the last colon. "[::1]" has its last colon inside
        // the brackets and is missing a port; "[::1]:80:90" has a colon right after the bracket
        // and so has too many.
        if (end + 1 != colon) {
            const bool colonFollows = end + 1 < address.size() && address[end + 1] == ':';
            return splitError(
                address, colonFollows ? "too many colons in address" : "missing port in address");
        }
        out.host = address.substr(1, end - 1);
        openFrom = 1;
        closeFrom = end + 1;
    } else {
        out.host = address.substr(0, colon);
        if (out.host.find(':') != std::string_view::npos) {
            return splitError(address, "too many colons in address");
        }
    }
    if (address.find('[', openFrom) != std::string_view::npos) {
        return splitError(address, "unexpected '[' in address");
    }
    if (address.find(']', closeFrom) != std::string_view::npos) {
        return splitError(address, "unexpected ']' in address");
    }
    return out;
}

boost::asio::ip::address Unmapped(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

std::string HostOf(const boost::asio::ip::address& address) {
    const boost::asio::ip::address ip = Unmapped(address);
    if (!ip.is_v4()) return ip.to_string();
    // By hand: the library's text goes through inet_ntop and a printf, and the proxy asks
    // for its client's twice per request.
    const auto bytes = ip.to_v4().to_bytes();
    char text[16];
    char* end = text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) *end++ = '.';
        end = std::to_chars(end, text + sizeof text, bytes[i]).ptr;
    }
    return std::string(text, end);
}

std::string EndpointText(const boost::asio::ip::address& address, uint16_t port) {
    const std::string host = HostOf(address);
    return Unmapped(address).is_v6() ? JoinHostPort("[" + host + "]", port)
                                     : JoinHostPort(host, port);
}

}  // namespace quorvane::net
