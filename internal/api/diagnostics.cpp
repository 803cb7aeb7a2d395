// The connection test: a TCP connect and, on request, a TLS handshake with the ALPN offers a
// load balancer would make, reported line by line. It sends no request and stores nothing.

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "internal/api/api.hpp"
#include "internal/api/messages.hpp"
#include "internal/models/json_form.hpp"
#include "internal/platform/fmt/duration.hpp"
#include "internal/platform/net/address.hpp"
#include "internal/platform/net/dial.hpp"
#include "internal/platform/tls/server_config.hpp"

namespace quorvane::api {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kStepLimit = std::chrono::seconds(5);

std::string since(Clock::time_point start) {
    return fmt::FormatDuration(Clock::now() - start);
}

// No verification (backends often carry self-signed certificates) and the library's default
// versions and ciphers.
Result<ssl::context> clientContext(bool offerH2) {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    static constexpr unsigned char kHTTP11[] = "\x08http/1.1";
    static constexpr unsigned char kH2AndHTTP11[] = "\x02h2\x08http/1.1";
    const int failed =
        offerH2
            ? SSL_CTX_set_alpn_protos(ctx.native_handle(), kH2AndHTTP11, sizeof(kH2AndHTTP11) - 1)
            : SSL_CTX_set_alpn_protos(ctx.native_handle(), kHTTP11, sizeof(kHTTP11) - 1);
    if (failed) return Error{"cannot set ALPN offers"};
    return ctx;
}

// The handshake within kStepLimit of its start; the error text when it fails.
asio::awaitable<Status> handshake(ssl::stream<tcp::socket>& stream) {
    asio::steady_timer deadline(stream.get_executor(), kStepLimit);
    auto done = co_await (stream.async_handshake(ssl::stream_base::client, kTuple) ||
                          deadline.async_wait(kTuple));
    if (done.index() == 1) co_return Error{"i/o timeout"};
    if (auto [ec] = std::get<0>(done); ec) co_return Error{ec.message()};
    co_return Status{};
}

// Steps 8 to 11 over an open connection.
asio::awaitable<bool> tlsSteps(tcp::socket socket, const TestConnectionRequest& req,
                               std::string& logs) {
    logs += "Attempting TLS Handshake...\n";
    const auto start = Clock::now();
    if (req.HTTP2Enabled) logs += "ℹ️ HTTP/2 (ALPN h2) is enabled.\n";
    auto ctx = clientContext(req.HTTP2Enabled);
    std::optional<ssl::stream<tcp::socket>> stream;
    Status shaken = ctx ? Status{} : Status{ctx.error()};
    if (ctx) {
        stream.emplace(std::move(socket), *ctx);
        shaken = co_await handshake(*stream);
    }
    if (!shaken) {
        logs += "❌ TLS Handshake failed: " + shaken.error().message + "\n";
        logs +=
            "⚠️ The backend node might not be running HTTPS, or it is dropping the "
            "connection.\n";
        co_return false;
    }
    logs += "✅ TLS Handshake successful (took " + since(start) + ")\n";
    const std::string proto = tls::NegotiatedALPN(stream->native_handle());
    logs += "ℹ️ Negotiated Protocol (ALPN): " + proto + "\n";
    if (req.HTTP2Enabled && proto != "h2") {
        logs += "⚠️ Warning: HTTP/2 was requested, but backend negotiated " + proto + "\n";
    }
    logs += "✅ Configuration complete.\n";
    co_return true;
}

// Fills out as it goes, so the lines written so far survive any way out.
asio::awaitable<void> runTest(asio::io_context& io, TestConnectionRequest req,
                              TestConnectionResponse& out) {
    const std::string target = net::JoinHostPort(req.Address, req.Port);
    out.Logs = "Testing connection to " + target + "...\n";
    const auto start = Clock::now();
    auto socket = co_await net::DialTCP(io, req.Address, req.Port, kStepLimit);
    if (!socket) {
        out.Logs += "❌ TCP Connection failed: " + socket.error().message + "\n";
        co_return;
    }
    out.Logs += "✅ TCP Connection successful (took " + since(start) + ")\n";
    if (!req.TLSEnabled) {
        out.Logs += "✅ Configuration complete (HTTP only).\n";
        out.Success = true;
        co_return;
    }
    out.Success = co_await tlsSteps(std::move(*socket), req, out.Logs);
}

}  // namespace

// Every step is asynchronous with its own time limit, so any number of tests wait side by
// side on the event loop without holding a thread.
Task Server::testConnection(Response& w, const Request& r) {
    if (r.method != "POST") {
        writeError(w, 405, "Method not allowed");
        co_return;
    }
    auto req = models::DecodeBody<TestConnectionRequest>(r.body);
    if (!req) {
        writeError(w, 400, req.error().message);
        co_return;
    }
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    TestConnectionResponse result;
    co_await runTest(io, std::move(*req), result);
    respondJSON(w, models::ToJson(result));
}

}  // namespace quorvane::api
