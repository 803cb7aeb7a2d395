#pragma once
// What both backend clients (HTTP/1.1 and HTTP/2) decide the same way about an outgoing
// request: which client fields they write themselves, and how the body is framed.

#include <optional>
#include <string_view>

#include "internal/platform/http/message.hpp"

namespace quorvane::http {

// Fields the clients never copy from the request's list: they write Host (from
// request.host), the body framing and "Accept-Encoding" (only when asking for gzip)
// themselves.
bool IsClientWrittenField(std::string_view name);

// Fields that HTTP/2 forbids in a request (connection-specific ones).
bool IsConnectionSpecificField(std::string_view name);

// The declared body length: the body's own length when known; 0 for a POST, PUT or PATCH
// without a body (so the backend sees an explicit empty body); none otherwise (no body
// field, or a body of unknown length sent chunked / as HTTP/2 DATA).
std::optional<std::uint64_t> OutgoingLength(const Request& request);

// request.host, or the backend authority when the client sent no Host.
std::string_view OutgoingHost(const Request& request);

}  // namespace quorvane::http
