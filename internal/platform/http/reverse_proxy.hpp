#pragma once
// The protocol-independent reverse proxy: a director points each request at a backend, the
// transport carries it, the error handler answers what could not be carried. Between them
// the proxy strips hop-by-hop fields, appends the client to X-Forwarded-For, passes 1xx
// responses and trailers on, streams bodies piece by piece and joins upgraded connections.

#include <functional>
#include <memory>
#include <string_view>

#include "internal/platform/http/handler.hpp"
#include "internal/platform/http/transport.hpp"

namespace quorvane::http {

class ReverseProxy final : public Handler {
  public:
    // Rewrites the outgoing request in place (URL, headers, context).
    using Director = std::function<void(Request&)>;
    // Answers a request that failed before any response head went out. `url` is the URL of
    // the request in hand: the outgoing one for transport failures, path and query for
    // failures of the proxy itself.
    using ErrorHandler =
        std::function<Task<void>(std::string_view url, ResponseWriter&, const Error&)>;

    ReverseProxy(Director director, std::shared_ptr<Transport> transport, ErrorHandler onError);

    Task<void> Serve(Request& request, ResponseWriter& writer) override;

  private:
    Task<void> streamResponse(Response& response, ResponseWriter& writer);
    Task<void> switchProtocols(Request& request, Response& response, ResponseWriter& writer,
                               std::string_view requested);

    Director director_;
    std::shared_ptr<Transport> transport_;
    ErrorHandler onError_;
};

// Sets X-Forwarded-For to the earlier values joined by ", ", then ", " and `clientIP`.
void AppendForwardedFor(Headers& headers, std::string_view clientIP);

}  // namespace quorvane::http
