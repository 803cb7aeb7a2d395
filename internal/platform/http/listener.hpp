#pragma once
// What the front end needs from each server of an instance, whatever it speaks: serve on an
// address, reporting the end once, and stop on request.

#include <cstdint>
#include <functional>
#include <string>

#include "internal/platform/result.hpp"

namespace quorvane::http {

// What serving ends with once Shutdown has closed the listener.
inline constexpr const char* kServerClosed = "http: Server closed";

class Listener {
  public:
    virtual ~Listener() = default;
    // Binds host:port (blocking: a name may be resolved) and serves on the workers.
    // `done` is called once: at once with the bind error, or, when serving ends, with
    // kServerClosed after Shutdown or the error that ended it.
    virtual void Serve(const std::string& host, int64_t port, std::function<void(Status)> done) = 0;
    // The bound port once Serve has bound (port 0 picks a free one), else 0.
    virtual uint16_t LocalPort() const = 0;
    // Stops taking new work at once; `drained` is called once nothing of this server is
    // left running. How the work in hand ends is the server's: an HTTP server lets its
    // requests finish, the HTTP/3 server closes its connections at once. Call once.
    virtual void Shutdown(std::function<void()> drained) = 0;
};

}  // namespace quorvane::http
