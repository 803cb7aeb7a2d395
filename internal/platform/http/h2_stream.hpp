#pragma once
// One HTTP/2 request stream on the server side: the request being received, the body bytes
// that the handler has not taken yet, and the response bytes nghttp2 has not taken yet.
// Lives on the connection's executor; shared by the connection (until the stream closes)
// and by the handler's coroutine (until it ends).

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "internal/platform/http/byte_queue.hpp"
#include "internal/platform/http/handler.hpp"
#include "internal/platform/http/request_fields.hpp"

namespace quorvane::http {

struct H2Stream {
    H2Stream(int32_t id, const boost::asio::any_io_executor& executor)
        : id(id), wake(executor, std::chrono::steady_clock::time_point::max()) {}

    // Wakes every coroutine waiting on this stream; each re-checks its condition.
    void Notify() { wake.cancel(); }

    const int32_t id;
    std::size_t slot = 0;  // its place among the connection's open streams
    Request request;
    RequestFields fields;
    std::size_t headerBytes = 0;
    bool headComplete = false;  // later header fields are trailers
    Headers trailers;

    ByteQueue received;        // request body not yet read by the handler
    bool remoteEnded = false;  // END_STREAM from the client
    bool expectContinue = false;

    ByteQueue sending;  // response body not yet taken by nghttp2
    // The handler's piece nghttp2 takes after `sending`, set only while WriteBody waits for
    // it (or once the stream is closed, when nothing reads it).
    std::span<const std::uint8_t> lent;
    bool sendEnded = false;  // Finish called
    Headers sendTrailers;
    bool responding = false;    // response head submitted with a body to follow
    bool responseSent = false;  // the response's END_STREAM has gone out

    bool closed = false;  // nghttp2 closed the stream
    bool reset = false;   // closed with an error code (client reset, connection gone)
    bool handlerDone = false;

    boost::asio::steady_timer wake;
    boost::asio::cancellation_signal cancel;  // client gone: stops the handler's exchange
};

}  // namespace quorvane::http
