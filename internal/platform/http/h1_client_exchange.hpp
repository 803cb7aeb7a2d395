#pragma once
// Internal to the HTTP/1.1 client: the state of one exchange, shared by the request writer,
// the response head reader and the response body reader. Everything runs on one executor.

#include <array>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <memory>
#include <optional>

#include "internal/platform/http/client_event.hpp"
#include "internal/platform/http/h1_client_pool.hpp"
#include "internal/platform/http/h1_parser.hpp"
#include "internal/platform/http/message.hpp"
#include "internal/platform/net/late_keepalive.hpp"

namespace quorvane::http::h1 {

namespace beast = boost::beast;

// Responses may carry large heads (cookies); the same bound as common HTTP clients.
inline constexpr std::uint32_t kMaxResponseHeadBytes = 10u << 20;

// A body longer than what the head's read brought is read with this size, or with its own
// length when that is less.
inline constexpr std::size_t kReadBufferBytes = 32u << 10;

template <class Stream>
struct Exchange {
    Exchange(Stream s, Request& r)
        : stream(std::move(s)),
          buffer(kMaxResponseHeadBytes + kReadBufferBytes),
          request(&r),
          continued(stream.get_executor()),
          writerDone(stream.get_executor()) {
        // Beast sizes each read by the buffer's free capacity.
        buffer.reserve(kHeadReadBytes);
    }

    // Room for the body's next read: left at the head's size, a long body would arrive a
    // few kilobytes per system call.
    void SizeForBody(std::optional<std::uint64_t> remaining) {
        std::size_t want = kReadBufferBytes;
        if (remaining && *remaining < want) want = static_cast<std::size_t>(*remaining);
        if (want > buffer.capacity()) buffer.reserve(want);
    }

    ~Exchange() {
        if (Reusable()) pool->Put(poolKey, std::move(stream), keepAlivePeriod, std::move(read));
    }

    Stream stream;
    net::LateKeepAlive keepAlive;
    // Bytes read from the backend, ahead of the parser; bounded, so that a chunk line or
    // trailer section without end cannot grow it for ever.
    ResponseBuffer buffer;
    std::optional<ResponseParser> parser;
    // Set once the rest of a body of known length is read past the parser: what is left.
    std::optional<std::uint64_t> bodyLeft;
    Request* request;

    ClientEvent continued;  // "100 Continue", a final response, or the time limit
    bool finalArrived = false;
    ClientEvent writerDone;  // the request writer has ended
    bool writerStarted = false;
    bool stopWriting = false;
    Status writerStatus;
    boost::asio::cancellation_signal writerCancel;

    // Where the connection goes once its response is over, if it may carry another, and
    // then (plain ones) the read of its heads, which travels with it.
    IdlePool* pool = nullptr;
    std::shared_ptr<BackendRead> read;
    BackendKey poolKey;
    std::chrono::seconds keepAlivePeriod{0};
    bool upgraded = false;
    bool closed = false;
    bool closedUnanswered = false;  // the backend closed before any byte of an answer

    // TCP_NODELAY is on, or the next write is the connection's first.
    bool noDelay = true;
    // Before a write that follows another: without TCP_NODELAY it could wait for the
    // acknowledgement of the one before.
    void NoDelayFromNowOn() {
        if (noDelay) return;
        noDelay = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    }

    void Close() {
        closed = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).close(ignored);
    }

    // The request went out whole and its response was read to the end, with nothing after
    // it, from a backend that keeps the connection open.
    bool Reusable() const {
        return pool != nullptr && !closed && !upgraded && finalArrived && parser &&
               (parser->is_done() || bodyLeft == 0u) && parser->keep_alive() &&
               buffer.size() == 0 &&
               (!writerStarted || (writerDone.IsSet() && writerStatus.ok())) && !stopWriting;
    }

    // Stops a writer that is still running; its pending operation ends aborted.
    void StopWriter() {
        if (!writerStarted || writerDone.IsSet()) return;
        stopWriting = true;
        writerCancel.emit(boost::asio::cancellation_type::terminal);
    }
};

// Error text of a failed read from the backend.
Error ReadError(const boost::system::error_code& ec, bool headSeen);
// The failure of a connection that the backend had closed before it answered anything.
bool ClosedBeforeAnswer(const boost::system::error_code& ec);

// Body reader over the exchange; owns it (and so the connection) with the writer.
template <class Stream>
std::unique_ptr<BodyReader> NewBodyReader(std::shared_ptr<Exchange<Stream>> x);

// The connection after a 101, bytes already read past the head first.
template <class Stream>
std::unique_ptr<ByteStream> NewUpgradedStream(std::shared_ptr<Exchange<Stream>> x);

}  // namespace quorvane::http::h1
