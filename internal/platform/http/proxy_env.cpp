/*
 * Decides whether an outgoing request goes through a proxy and which one. ProxyFor picks the
 * configured text by scheme, then tests the destination against loopback and the NO_PROXY entries,
 * and only then parses the proxy URL. Hosts and entries are lower-cased and trimmed before they
 * are compared, so the matching helpers work on plain bytes.
 */
#include "internal/platform/http/proxy_env.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

namespace quorvane::http {

namespace {

namespace ip = boost::asio::ip;

// A variable set to the empty string counts as unset, so the lower-case name is still tried.
std::string envAny(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return v;
    }
    return {};
}

std::string lowerTrimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

std::optional<ip::address> parseIP(std::string_view text) {
    boost::system::error_code ec;
    auto a = ip::make_address(std::string(unbracketed(text)), ec);
    if (ec) return std::nullopt;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    }
    return a;
}

bool isLoopback(std::string_view host, const std::optional<ip::address>& addr) {
    return host == "localhost" || (addr && addr->is_loopback());
}

// "host:port" / "[v6]:port" of a NO_PROXY entry; port empty when the entry has none.
void splitEntry(std::string_view entry, std::string_view& host, std::string_view& port) {
    host = entry;
    port = {};
    if (entry.starts_with('[')) {
        const auto close = entry.find(']');
        if (close == std::string_view::npos) return;
        host = entry.substr(1, close - 1);
        if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
        return;
    }
    const auto colon = entry.rfind(':');
    // Only a single colon separates a port. A bare IPv6 address such as fd00::1 has several and
    // stays whole, so it needs brackets to carry a port.
    if (colon != std::string_view::npos && entry.find(':') == colon) {
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
    }
}

bool cidrContains(std::string_view entry, const ip::address& addr) {
    boost::system::error_code ec;
    if (addr.is_v4()) {
        auto net = ip::make_network_v4(std::string(entry), ec);
        return !ec && (addr.to_v4().to_uint() & net.netmask().to_uint()) ==
                          (net.network().to_uint() & net.netmask().to_uint());
    }
    auto net = ip::make_network_v6(std::string(entry), ec);
    if (ec) return false;
    auto hosts = net.canonical();
    auto mine = ip::make_network_v6(addr.to_v6(), net.prefix_length()).canonical();
    return hosts == mine;
}

bool entryMatches(std::string_view entry, std::string_view host,
                  const std::optional<ip::address>& addr, std::string_view port) {
    // A range entry is decided here by address alone; a host given by name never matches it, as
    // names are not resolved.
    if (entry.find('/') != std::string_view::npos) return addr && cidrContains(entry, *addr);
    std::string_view eHost, ePort;
    splitEntry(entry, eHost, ePort);
    if (eHost.empty()) return false;
    const bool portOK = ePort.empty() || ePort == port;
    // An address entry must be equal as an address; suffix matching below is for names.
    if (auto eAddr = parseIP(eHost)) return addr && *eAddr == *addr && portOK;
    // Turns "*.example.com" into ".example.com", which matches subdomains only.
    if (eHost.starts_with("*.")) eHost.remove_prefix(1);
    // "example.com" matches itself and its subdomains; ".example.com" only subdomains.
    const bool matchSelf = !eHost.starts_with('.');
    const std::string_view suffix = matchSelf ? eHost : eHost.substr(1);
    // The character before the suffix must be a dot. For "badexample.com" against "example.com" it
    // is index 14 - 11 - 1 = 2, a "d", so there is no match.
    const bool sub = host.size() > suffix.size() && host.ends_with(suffix) &&
                     host[host.size() - suffix.size() - 1] == '.';
    return (sub || (matchSelf && host == suffix)) && portOK;
}

// Walks the comma-separated list until an entry matches. Loopback is tested first and needs no
// entry; empty entries, as from a trailing comma, are skipped.
bool bypassed(const ProxyEnvironment& env, std::string_view host, uint16_t port) {
    const std::string h = lowerTrimmed(unbracketed(host));
    const auto addr = parseIP(h);
    if (isLoopback(h, addr)) return true;
    const std::string portText = std::to_string(port);
    std::string_view rest = env.noProxy;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string entry = lowerTrimmed(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (entry == "*") return true;
        if (!entry.empty() && entryMatches(entry, h, addr, portText)) return true;
    }
    return false;
}

Result<ProxyTarget> parseProxyURL(const std::string& text) {
    // A bare "host:port" parses as a URL of scheme "host": read it as an http proxy then.
    const std::string withScheme = "http://" + text;
    auto u = boost::urls::parse_uri(text);
    // The parsed result holds views into its input, which is why `withScheme` lives at function
    // scope and not inside this retry.
    if (!u || u->host().empty()) u = boost::urls::parse_uri(withScheme);
    if (!u) return Error{"invalid proxy address \"" + text + "\": " + u.error().message()};
    ProxyTarget t;
    t.scheme = lowerTrimmed(u->scheme());
    // Only plain http proxies get past this point; an https proxy URL ends in this error.
    if (t.scheme != "http") {
        return Error{"proxyconnect: unsupported proxy scheme \"" + t.scheme + "\""};
    }
    t.host = std::string(unbracketed(u->encoded_host()));
    t.port = 80;
    if (u->has_port()) {
        const auto p = u->port();
        unsigned value = 0;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
        // The value is read into a wider type and checked before narrowing, so 65536 is refused
        // instead of becoming 0. Trailing characters are refused as well.
        if (ec != std::errc{} || end != p.data() + p.size() || value > 65535) {
            return Error{"invalid proxy address \"" + text + "\": invalid port"};
        }
        t.port = static_cast<uint16_t>(value);
    }
    if (u->has_userinfo()) t.userinfo = std::string(u->encoded_userinfo());
    return t;
}

}  // namespace

// The static is initialised on the first call, once even with several threads calling, so the
// reference stays valid and unchanged afterwards.
const ProxyEnvironment& ProxyEnvironment::FromProcess() {
    static const ProxyEnvironment env{envAny("HTTP_PROXY", "http_proxy"),
                                      envAny("HTTPS_PROXY", "https_proxy"),
                                      envAny("NO_PROXY", "no_proxy")};
    return env;
}

Result<std::optional<ProxyTarget>> ProxyFor(const ProxyEnvironment& env, std::string_view scheme,
                                            std::string_view host, uint16_t port) {
    const std::string_view configured = scheme == "https"  ? std::string_view(env.httpsProxy)
                                        : scheme == "http" ? std::string_view(env.httpProxy)
                                                           : std::string_view{};
    // An empty optional is a success meaning a direct connection. Since this comes before parsing,
    // a malformed proxy URL does not disturb bypassed destinations or schemes other than http and
    // https.
    if (configured.empty() || bypassed(env, host, port)) return std::optional<ProxyTarget>{};
    auto target = parseProxyURL(std::string(configured));
    if (!target) return target.error();
    return std::optional<ProxyTarget>{std::move(target.value())};
}

}  // namespace quorvane::http
