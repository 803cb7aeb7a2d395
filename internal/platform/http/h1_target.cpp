#include "internal/platform/http/h1_target.hpp"

#include <boost/url/parse.hpp>

namespace quorvane::http {
namespace {

// A port of at most five digits up to 65535, or none.
bool PortFits(std::string_view port) {
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// An authority fit for Host: no userinfo, and a port that fits.
bool ValidHostPort(const boost::urls::authority_view& authority) {
    return !authority.has_userinfo() && PortFits(authority.port());
}

// Letters, digits, dots and dashes, then perhaps ":" and a port that fits: what nearly every
// Host field holds, and valid by any reading of the grammar. Anything else goes to the parser.
bool PlainHostPort(std::string_view host) {
    const auto colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    if (name.empty()) return false;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!plain) return false;
    }
    return colon == std::string_view::npos || PortFits(host.substr(colon + 1));
}

bool ValidHost(std::string_view host) {
    if (PlainHostPort(host)) return true;
    auto authority = boost::urls::parse_authority(host);
    return authority && ValidHostPort(*authority);
}

}  // namespace

std::optional<std::string> FillRequestHead(Request& request, std::string_view method,
                                           std::string_view target, Headers fields,
                                           unsigned version) {
    request.method.assign(method);
    request.headers = std::move(fields);
    bool haveHost = false;
    for (const auto& field : request.headers) {
        if (EqualsIgnoreCase(field.name, "Host")) {
            if (haveHost) return "too many Host headers";
            haveHost = true;
            request.host = field.value;
        }
    }
    if (haveHost) request.headers.Remove("Host");
    if (version >= 11 && !haveHost) return "missing required Host header";
    if (haveHost && !ValidHost(request.host)) return "invalid Host header";

    if (target.starts_with('/') || (target == "*" && method == "OPTIONS")) {
        request.target.assign(target);
        return std::nullopt;
    }
    if (method == "CONNECT") {
        if (!ValidHost(target)) return "invalid CONNECT target";
        request.target.assign(target);
        return std::nullopt;
    }
    // Absolute form: the target names the host; a Host field must name the same one.
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url || url->encoded_host().empty() || !ValidHostPort(url->authority())) {
        return "invalid request target";
    }
    const std::string_view authority = url->encoded_host_and_port();
    if (haveHost && !EqualsIgnoreCase(request.host, authority)) {
        return "Host header does not match the request target";
    }
    request.host.assign(authority);
    const std::string_view rest = url->encoded_target();
    if (rest.empty() || rest.front() == '?') {
        request.target.assign("/").append(rest);
    } else {
        request.target.assign(rest);
    }
    return std::nullopt;
}

}  // namespace quorvane::http
