#pragma once
// TLS client settings for backend connections: no certificate verification (backends often
// carry self-signed certificates), TLS 1.2 or newer, no session reuse (each request does a full
// handshake on its own connection), and an optional ALPN offer of "h2" then "http/1.1".

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/result.hpp"

namespace quorvane::tls {

enum class BackendALPN { None, H2AndHTTP11 };

// Made once per backend transport and shared by its connections (read only after creation).
Result<std::shared_ptr<boost::asio::ssl::context>> NewBackendClientContext(BackendALPN alpn);

// The name sent as SNI for a request host: the host without a trailing dot; empty (no SNI at
// all) for IP literals, which the extension cannot carry.
std::string ServerNameForSNI(std::string_view host);

}  // namespace quorvane::tls
