/*
 * Funnels a missing backend, a failed TLS set-up, a thrown standard exception and a normal reply
 * into one result, which then passes through the same accounting. The constructor fixes the
 * settings; RoundTrip and settingsFor only read them, so concurrent requests need no lock on this
 * object. A TLS set-up that fails does not stop construction: its text is kept and returned to
 * requests whose scheme is https, while plain ones still go out.
 */
#include "internal/engine/backend_transport.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include "internal/engine/metrics.hpp"
#include "internal/platform/tls/client_context.hpp"

namespace quorvane::engine {

namespace {

std::string exceptionText(const std::exception& e) {
    if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
        se != nullptr && se->code() == boost::asio::error::operation_aborted) {
        return "context canceled";
    }
    return e.what();
}

}  // namespace

bool BackendKeepAliveFromEnvironment() {
    // Only the exact text counts: "ON" or "1" leaves reuse off.
    static const bool on = [] {
        const char* value = std::getenv("QUORVANE_BACKEND_KEEPALIVE");
        return value != nullptr && std::string_view(value) == "on";
    }();
    return on;
}

// A PROXY header names one client for the whole connection, so such connections are never marked
// for reuse. The strategy is kept as a bare pointer and must outlive this object; the cast gives
// null for other strategies.
backendTransport::backendTransport(uint64_t lbID, Strategy& strategy, bool proxyProtocolEnabled,
                                   int64_t proxyProtocolVersion, bool http2Enabled)
    : lbID(lbID),
      proxyProtocolEnabled(proxyProtocolEnabled),
      proxyProtocolVersion(proxyProtocolVersion),
      reuseConnections_(BackendKeepAliveFromEnvironment() && !proxyProtocolEnabled),
      leastConnections_(dynamic_cast<LeastConnections*>(&strategy)) {
    auto ctx = tls::NewBackendClientContext(http2Enabled ? tls::BackendALPN::H2AndHTTP11
                                                         : tls::BackendALPN::None);
    if (ctx) {
        tls_ = std::move(*ctx);
    } else {
        tlsError_ = ctx.error().message;
    }
}

backendTransport::~backendTransport() = default;

http::Task<Result<http::Response>> backendTransport::RoundTrip(http::Request& request) {
    const auto start = std::chrono::steady_clock::now();
    const auto* backend = request.context.Get<models::BackendServer>(kSelectedBackend);
    // Not built up front: an error's text would be allocated for every request.
    std::optional<Result<http::Response>> res;
    if (backend == nullptr) {
        res.emplace(Error{"no backend server available"});
    } else if (request.scheme == "https" && !tls_) {
        res.emplace(Error{tlsError_});
    } else {
        const http::ClientSettings settings = settingsFor(request);
        try {
            res.emplace(co_await http::ClientRoundTrip(request, settings));
        } catch (const std::exception& e) {
            res.emplace(Error{exceptionText(e)});
        }
    }
    const auto latency = std::chrono::steady_clock::now() - start;
    // The error test comes first because an error holds no status to read. A 500 counts as failed,
    // a 499 does not.
    const bool failed = !*res || (*res)->status >= 500;
    Metrics().RecordRequest(lbID, std::chrono::duration_cast<std::chrono::nanoseconds>(latency),
                            failed);
    // Errors get here too; a return further up would leave the chosen backend's connection count
    // raised.
    if (backend != nullptr && leastConnections_ != nullptr) {
        leastConnections_->CompleteConnection(backend);
    }
    co_return std::move(*res);
}

http::ClientSettings backendTransport::settingsFor(const http::Request& request) const {
    http::ClientSettings settings;
    // Borrowed, so the settings must not outlive this object.
    settings.tls = tls_.get();
    settings.reuse = reuseConnections_;
    if (proxyProtocolEnabled) {
        // The stored version is taken as one byte; FormatHeader rejects all but 1 and 2.
        settings.proxyHeader = http::ProxyHeader{static_cast<std::uint8_t>(proxyProtocolVersion),
                                                 {request.remote.address(), request.remote.port()},
                                                 {request.local.address(), request.local.port()}};
    }
    return settings;
}

}  // namespace quorvane::engine
