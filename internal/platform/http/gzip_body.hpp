#pragma once
// The gzip rules of the backend clients: ask for gzip when the client expressed no encoding
// preference, and hand a gzip response on decoded, without its encoding and length fields;
// and the decoding body itself, also for a gzip transfer coding.

#include <memory>

#include "internal/platform/http/message.hpp"

namespace quorvane::http {

// True when the transport should add "Accept-Encoding: gzip": the request has neither
// "Accept-Encoding" nor "Range" and is not a HEAD.
bool ShouldRequestGzip(const Request& request);

// The decoding of a gzip-coded body, read from `coded` as it is needed. Its length is
// unknown; its trailers are those of `coded`.
std::unique_ptr<BodyReader> GzipDecodedBody(std::unique_ptr<BodyReader> coded);

// For a response to a request that asked for gzip: when it is gzip-encoded and has a body,
// drops "Content-Encoding" and "Content-Length" and replaces the body by its decoding.
void DecodeGzipResponse(Response& response);

}  // namespace quorvane::http
