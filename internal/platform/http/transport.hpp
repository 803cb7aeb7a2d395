#pragma once
// The one operation the reverse proxy needs from whatever carries a request to a backend.

#include "internal/platform/http/message.hpp"

namespace quorvane::http {

class Transport {
  public:
    virtual ~Transport() = default;

    // Sends the request as it stands (method, URL, host, headers, body) and returns the
    // backend's response head with its body still to be read, or an error, never both.
    // Runs on the client connection's executor; the backend connection is dialled on it too.
    // The request (and its body) stays alive and unmoved until the response body is done.
    // 1xx responses other than 101 go to request.informational as they arrive.
    virtual Task<Result<Response>> RoundTrip(Request& request) = 0;
};

}  // namespace quorvane::http
