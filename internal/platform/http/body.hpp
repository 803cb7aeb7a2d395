#pragma once
// Streamed message bodies and raw byte streams. A body is pulled piece by piece into the
// reader's buffer: the producer reads from its peer only when asked, which is the whole
// back-pressure contract. Nothing here buffers a whole body.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/platform/http/headers.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::http {

template <class T>
using Task = boost::asio::awaitable<T>;

class BodyReader {
  public:
    virtual ~BodyReader() = default;

    // Waits until at least one byte is available and copies up to buf.size() bytes.
    // Returns the count; 0 means the body has ended (buf must not be empty). An error means
    // the body broke off (peer reset, framing error) and the message is incomplete.
    virtual Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) = 0;

    // The exact length when the message declared it, else none (chunked, HTTP/2 without
    // content-length, close-delimited, decompressed).
    virtual std::optional<std::uint64_t> Length() const = 0;

    // Trailer fields, complete once Read has returned 0; empty when the peer sent none.
    virtual const Headers& Trailers() const = 0;
};

// A connection given up by its protocol after a 101 response: what remains is bytes.
// Bytes already read past the 101 head are returned first by ReadSome.
class ByteStream {
  public:
    virtual ~ByteStream() = default;

    // Returns the count read; 0 means the peer ended its sending side.
    virtual Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) = 0;
    virtual Task<Status> Write(std::span<const std::uint8_t> data) = 0;
    // Ends our sending side (TCP half close, TLS close_notify) and keeps reading possible.
    virtual Task<Status> ShutdownWrite() = 0;
};

}  // namespace quorvane::http
