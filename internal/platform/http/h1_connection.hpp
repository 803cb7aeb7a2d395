#pragma once
// HTTP/1.1 server side of one client connection (plain or TLS).

#include "internal/platform/http/connection_info.hpp"

namespace quorvane::http {

// Serves requests on `stream` until the client closes, a response ends the connection, or
// shutdown finds it idle (past its first request). Links itself into info.set and releases
// its count on every way out, or earlier when a protocol switch takes the connection over.
template <class Stream>
Task<void> ServeH1(Stream stream, ConnectionInfo info);

}  // namespace quorvane::http
