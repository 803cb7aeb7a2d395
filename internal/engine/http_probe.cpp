#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <optional>

#include "internal/engine/probes.hpp"
#include "internal/platform/http/h1_parser.hpp"
#include "internal/platform/net/dial.hpp"
#include "internal/platform/tls/client_context.hpp"

// The HTTP probe on Asio and Beast rather than libcurl: measured on 10 000 backends, libcurl's
// handles and timer churn cost more CPU than the connections themselves.
namespace quorvane::engine {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr int kMaxRedirects = 10;
constexpr std::size_t kHeadLimit = 100 * 1024;
constexpr int kMaxInterimResponses = 8;

// One request of a probe: where to connect and what to send.
struct Hop {
    bool tls = false;
    std::string host;  // as a dial takes it: IPv6 literals in brackets
    uint16_t port = 0;
    std::string hostHeader;
    std::string target;
};

std::optional<Hop> hopFor(const boost::urls::url_view& url) {
    Hop hop;
    if (url.scheme() == "https") {
        hop.tls = true;
    } else if (url.scheme() != "http") {
        return std::nullopt;
    }
    const uint16_t defaultPort = hop.tls ? 443 : 80;
    hop.host = std::string(url.encoded_host());  // IPv6 literals keep their brackets
    if (hop.host.empty()) return std::nullopt;
    hop.port = url.has_port() ? url.port_number() : defaultPort;
    if (url.has_port() && hop.port == 0) return std::nullopt;
    hop.hostHeader = hop.host;
    if (hop.port != defaultPort) hop.hostHeader += ":" + std::to_string(hop.port);
    hop.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) hop.target += "?" + std::string(url.encoded_query());
    return hop;
}

// Shared by every HTTPS probe: no verification, no session reuse.
asio::ssl::context* probeTLS() {
    static const auto context = tls::NewBackendClientContext(tls::BackendALPN::None);
    return context ? context->get() : nullptr;
}

// Sends the GET and reads the head of the final response (1xx ones are skipped); its
// status, with `location` set from its Location field, or none when the exchange failed.
template <class Stream>
asio::awaitable<std::optional<unsigned>> exchange(Stream& stream, const Hop& hop,
                                                  std::string& location) {
    const std::string request =
        "GET " + hop.target + " HTTP/1.1\r\nHost: " + hop.hostHeader + "\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request), kTuple); ec) {
        co_return std::nullopt;
    }
    beast::flat_buffer buffer;
    for (int i = 0; i < kMaxInterimResponses; ++i) {
        // Fields in our own list: the parser library's own container throws on one past 64 KiB.
        quorvane::http::ResponseParser parser;
        parser.header_limit(kHeadLimit);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
        if (ec) co_return std::nullopt;
        const auto status = static_cast<unsigned>(parser.status());
        if (status >= 100 && status < 200 && status != 101) continue;
        if (parser.fields().Has("Location")) location = parser.fields().Get("Location");
        co_return status;
    }
    co_return std::nullopt;
}

// The one round trip of `hop` on its own connection, all within `deadline`: one timer for
// the whole exchange, which closes the socket when it fires, so that whatever step is then
// under way (or starts next) fails at once.
asio::awaitable<std::optional<unsigned>> roundTrip(asio::io_context& io, const Hop& hop,
                                                   Clock::time_point deadline,
                                                   std::string& location) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) co_return std::nullopt;
    auto dialled = co_await net::DialTCP(io, hop.host, hop.port, left);
    if (!dialled) co_return std::nullopt;
    CloseAbortively(*dialled);  // the head is all a probe reads; nothing is said after it
    // Shared with the timer's handler, which may still be queued when the exchange is over.
    const auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(*dialled));
    asio::steady_timer limit(io, deadline);
    limit.async_wait([weak = std::weak_ptr(socket)](boost::system::error_code ec) {
        if (auto open = weak.lock(); open && !ec) open->close(ec);
    });
    if (!hop.tls) co_return co_await exchange(*socket, hop, location);
    asio::ssl::context* context = probeTLS();
    if (!context) co_return std::nullopt;
    asio::ssl::stream<asio::ip::tcp::socket&> stream(*socket, *context);
    const std::string serverName = tls::ServerNameForSNI(
        hop.host.front() == '[' ? hop.host.substr(1, hop.host.size() - 2) : hop.host);
    if (!serverName.empty()) SSL_set_tlsext_host_name(stream.native_handle(), serverName.c_str());
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple); ec) {
        co_return std::nullopt;
    }
    co_return co_await exchange(stream, hop, location);
}

bool followed(unsigned status) {
    return status >= 300 && status <= 399 && status != 304 && status != 305;
}

}  // namespace

asio::awaitable<bool> ProbeHTTP(asio::io_context& io, std::string url,
                                std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) co_return false;
    boost::urls::url current(*parsed);
    for (int redirects = 0;; ++redirects) {
        const std::optional<Hop> hop = hopFor(current);
        if (!hop) co_return false;
        std::string location;
        const std::optional<unsigned> status = co_await roundTrip(io, *hop, deadline, location);
        if (!status) co_return false;
        if (!followed(*status) || location.empty()) co_return *status >= 200 && *status <= 399;
        if (redirects == kMaxRedirects) co_return false;  // the eleventh counts as a failure
        auto reference = boost::urls::parse_uri_reference(location);
        if (!reference) co_return false;
        boost::urls::url next;
        if (!boost::urls::resolve(current, *reference, next)) co_return false;
        current = std::move(next);
    }
}

}  // namespace quorvane::engine
