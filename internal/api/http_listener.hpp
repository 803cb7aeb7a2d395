#pragma once
// The API's HTTP/1.1 server: plain TCP, keep-alive, one coroutine per connection on a few
// threads of its own. Handlers run on those threads and may block (database, bcrypt, probes);
// traffic workers are never used.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/api/handler.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::api {

// Request bodies are read up to this size; a larger one reaches the handler unread, with
// Request::bodyTooLarge set, and the connection is closed after the reply.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// Threads serving the API. Handlers block, so a handful lets slow ones (a connection test
// waits up to 10 s) run beside quick ones.
inline constexpr size_t kAPIThreads = 8;

class HTTPServer {
  public:
    explicit HTTPServer(Handler handler);
    ~HTTPServer();  // Serve must have returned
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Binds addr ("host:port"; an empty host is every IPv4 and IPv6 address). Errors read like
    // "listen tcp :8080: bind: Address already in use".
    Status Listen(const std::string& addr);
    // The bound port, once Listen succeeded.
    uint16_t Port() const;
    // Serves until accepting fails (returns that error) or Stop is called (returns success).
    Status Serve();
    // Ends Serve; open connections are dropped. Safe from any thread.
    void Stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvane::api
