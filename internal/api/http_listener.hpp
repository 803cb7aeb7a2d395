#pragma once
// The API's HTTP/1.1 server: plain TCP, keep-alive, one coroutine per connection on the
// traffic workers' event loops (the same accept loop and failure policy as every listener),
// under the HTTP listeners' time limits on request heads and idle connections (ServerLimits).
// Handlers are coroutines that never block those loops.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/api/handler.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::net {
class WorkerPool;
}

namespace quorvane::api {

// Request heads are read up to this size, as on the traffic listeners; a larger one is
// answered 431.
inline constexpr size_t kMaxHeadBytes = 1 << 20;
// Request bodies are read up to this size; a larger one reaches the handler unread, with
// Request::bodyTooLarge set, and the connection is closed after the reply.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

class HTTPServer {
  public:
    // Connections run on `workers`, which must outlive them.
    HTTPServer(Handler handler, net::WorkerPool& workers);
    ~HTTPServer();  // Serve must have returned
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Binds addr ("host:port"; an empty host is every IPv4 and IPv6 address). Errors read like
    // "listen tcp :8080: bind: Address already in use".
    Status Listen(const std::string& addr);
    // The bound port, once Listen succeeded.
    uint16_t Port() const;
    // Blocks the calling thread (never a worker) until the listener breaks (returns that
    // error) or Stop is called (returns success).
    Status Serve();
    // Ends Serve; connections already open run on until their clients leave (or a time limit
    // ends them). Safe from any thread.
    void Stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvane::api
