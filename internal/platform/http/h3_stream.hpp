#pragma once
// One HTTP/3 request stream on the server side: the request being received, body bytes the
// handler has not read yet, and the response body that QUIC has not seen acknowledged yet
// (nghttp3 sends straight from it, so every byte stays put until the peer acknowledges it).
// Lives on the connection's worker; shared by the session (until nghttp3 closes the stream)
// and by the handler's coroutine (until it ends).

#include <nghttp3/nghttp3.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "internal/platform/http/byte_queue.hpp"
#include "internal/platform/http/handler.hpp"
#include "internal/platform/http/request_fields.hpp"

namespace quorvane::http {

// Response bytes in the pieces the handler wrote them: handed to nghttp3 front to back,
// released as acknowledged. Released pieces keep their storage for the next ones.
class SendPieces {
  public:
    void Append(std::span<const std::uint8_t> data);
    // The pieces not handed out yet, at most `max`; returns how many were filled.
    std::size_t Hand(nghttp3_vec* out, std::size_t max);
    void Acknowledge(std::uint64_t n);
    bool AllHanded() const { return handed_ == pieces_.size(); }
    std::uint64_t Buffered() const { return buffered_; }

  private:
    std::deque<std::vector<std::uint8_t>> pieces_;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::size_t handed_ = 0;      // pieces given to nghttp3
    std::size_t frontAcked_ = 0;  // bytes of the first piece acknowledged
    std::uint64_t buffered_ = 0;  // bytes not acknowledged yet
};

struct H3Stream {
    H3Stream(int64_t id, const boost::asio::any_io_executor& executor)
        : id(id), wake(executor, std::chrono::steady_clock::time_point::max()) {}

    // Wakes every coroutine waiting on this stream; each re-checks its condition.
    void Notify() { wake.cancel(); }

    const int64_t id;
    Request request;
    RequestFields fields;
    std::size_t headerBytes = 0;
    bool headComplete = false;
    Headers trailers;

    ByteQueue received;        // request body not yet read by the handler
    bool remoteEnded = false;  // the client's FIN
    bool expectContinue = false;

    SendPieces sending;
    bool sendEnded = false;   // Finish called
    bool responding = false;  // response head submitted with a body to follow

    bool closed = false;  // nghttp3 closed the stream, or the connection is gone
    bool reset = false;   // closed with an error code
    bool handlerDone = false;

    boost::asio::steady_timer wake;
    boost::asio::cancellation_signal cancel;  // client gone: stops the handler's exchange
};

}  // namespace quorvane::http
