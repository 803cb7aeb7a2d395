#pragma once
// What a server adapter offers the code that answers a request, and the handler seam itself.
// One ResponseWriter per request, used by one coroutine on the connection's executor.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "internal/platform/http/message.hpp"

namespace quorvane::http {

class ResponseWriter : public InformationalSink {
  public:
    // Sends the final response head. With a body, `length` is its exact size, or none when
    // unknown (then chunked on HTTP/1.1, close-delimited on HTTP/1.0, plain DATA on HTTP/2);
    // the adapter writes the framing fields itself. Without a body, the fields go as given
    // (a Content-Length of a HEAD answer included).
    virtual Task<Status> WriteHead(int status, const Headers& headers, bool hasBody,
                                   std::optional<std::uint64_t> length) = 0;
    // Returns once the bytes are on their way: written to the socket, or taken into the
    // HTTP/2 stream (whose window then paces the next call).
    virtual Task<Status> WriteBody(std::span<const std::uint8_t> data) = 0;
    // Ends the body, sending trailer fields when there are any.
    virtual Task<Status> Finish(const Headers& trailers) = 0;
    // Sends a 101 head with `headers` and hands the client connection over as raw bytes.
    // Fails where the protocol has no upgrade (HTTP/2).
    virtual Task<Result<std::unique_ptr<ByteStream>>> Upgrade(const Headers& headers) = 0;
    // The response broke off after its head: the client must not take it as complete
    // (HTTP/1.1 closes the connection, HTTP/2 resets the stream).
    virtual void Abort() = 0;
    virtual bool HeadWritten() const = 0;
};

class Handler {
  public:
    virtual ~Handler() = default;
    // Answers one request. Must either finish the response, upgrade, or Abort it.
    virtual Task<void> Serve(Request& request, ResponseWriter& writer) = 0;
};

}  // namespace quorvane::http
