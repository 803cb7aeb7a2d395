#pragma once
// Internal to the HTTP/2 client: the state of one connection carrying one stream, shared by
// the frame reader, the frame writer, the request body pump and the response body reader.
// nghttp2 callbacks run inside mem_recv/mem_send on the same executor as everything else.

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "internal/platform/http/client_event.hpp"
#include "internal/platform/http/message.hpp"
#include "internal/platform/net/late_keepalive.hpp"

namespace quorvane::http::h2 {

// Flow-control window we grant per stream and per connection; response data waiting for the
// reader never exceeds it, so the ring below never overflows.
inline constexpr std::size_t kWindow = 256 * 1024;

using TLSStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct Session {
    Session(TLSStream s, Request& r);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    TLSStream stream;
    net::LateKeepAlive keepAlive;
    nghttp2_session* ng = nullptr;
    Request* request;
    int32_t streamID = -1;

    // Response side.
    int status = 0;                                      // of the HEADERS block being received
    Headers block;                                       // fields of that block
    bool headDone = false;                               // a final head has arrived
    std::vector<std::pair<int, Headers>> informational;  // 1xx not yet passed on
    Headers headers, trailers;
    bool ended = false;   // END_STREAM seen
    bool closed = false;  // stream closed (ended, reset or connection lost)
    std::optional<Error> failure;
    std::unique_ptr<std::uint8_t[]> ring{new std::uint8_t[kWindow]};
    std::size_t ringStart = 0, ringSize = 0;

    // Request body side: one chunk at a time between the pump and nghttp2.
    std::array<std::uint8_t, 16384> chunk{};
    std::size_t chunkLen = 0, chunkOff = 0;
    bool bodyEOF = false, deferred = false, stopPump = false;
    bool pumpStarted = false;
    ClientEvent continued, pumpDone;
    boost::asio::cancellation_signal pumpCancel;
    Status pumpStatus;

    std::array<std::uint8_t, 16384> input{};
    ClientSignal readerWake, writerWake, pumpWake;

    void Fail(Error e);
    void Close();
    void StopPump();
    void WakeAll();
};

// Builds the nghttp2 client session with our callbacks and settings; null on failure.
Status OpenSession(Session& s);
// Submits the request (and its body provider); the stream id lands in s.streamID.
Status SubmitRequest(Session& s, bool requestGzip);

std::unique_ptr<BodyReader> NewBodyReader(std::shared_ptr<Session> s);

}  // namespace quorvane::http::h2
