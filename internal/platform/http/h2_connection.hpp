#pragma once
// HTTP/2 server side of one TLS client connection that chose "h2" by ALPN.

#include "internal/platform/http/connection_info.hpp"
#include "internal/platform/tls/server_stream.hpp"

namespace quorvane::http {

using TLSStream = tls::ServerStream;

// Serves the connection's streams, each on a coroutine of its own, until the client closes
// or a shutdown has let the open streams finish. Returns at once: the connection runs on
// completion handlers of the stream's executor (call it there), so a quiet one holds no
// coroutine frame. Links itself into info.set and releases its count on every way out.
void ServeH2(TLSStream stream, ConnectionInfo info);

}  // namespace quorvane::http
