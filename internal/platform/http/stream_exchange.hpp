#pragma once
// The handler's view of one HTTP/2 or HTTP/3 request stream: its request body and its
// response writer. Flow control follows the handler's pace: received body bytes are credited
// back to the client only as the body is read, and WriteBody returns only once the session
// has room for more, so a slow client slows the backend read.
//
// `Session` is the connection, which supplies what differs between the protocols:
//   using Stream = ...;  using Field = ...;  (its stream state; nghttp2_nv or nghttp3_nv)
//   static constexpr std::string_view kProtocol;      named where an upgrade is refused
//   void WantWrite();                                  frames are waiting: write soon
//   void Consumed(Stream&, std::size_t n);             the handler took n body bytes
//   void SubmitInformational(Stream&, std::span<const Field>);
//   Status SubmitResponse(Stream&, std::span<const Field>, bool withBody);
//   void QueueBody(Stream&, std::span<const std::uint8_t>);  takes the piece, resumes the stream
//   static bool SendFull(const Stream&);               WriteBody waits while it holds
//   static bool SendLost(const Stream&);               on a closed stream: the body broke off
//                                                      (WriteBody and Finish report it)
//   void EndBody(Stream&, const Headers& trailers);
//   void AbortStream(Stream&);                         resets the stream with an internal error
//   void StreamDone(Stream&);                          the stream's handler has ended
// The stream state has the members H2Stream and H3Stream share: the request and its fields,
// the received body and its end, the response's progress, closed/reset, and the wake timer.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/http/field_section.hpp"
#include "internal/platform/http/h1_fields.hpp"
#include "internal/platform/http/handler.hpp"
#include "internal/platform/http/plain_answer.hpp"

namespace quorvane::http {
namespace stream_exchange {

inline Error StreamGone() {
    return Error{"client closed the stream"};
}

template <class Stream>
Task<void> WaitFor(Stream& stream) {
    namespace asio = boost::asio;
    co_await stream.wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace stream_exchange

template <class Session>
class StreamWriter;

template <class Session>
class StreamBody final : public BodyReader {
  public:
    using Stream = typename Session::Stream;

    StreamBody(Session& session, Stream& stream, StreamWriter<Session>& writer)
        : session_(session), stream_(stream), writer_(writer) {
        auto text = stream.request.headers.Get("content-length");
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) length_ = n;
    }

    Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
        if (stream_.expectContinue) {
            stream_.expectContinue = false;
            if (auto sent = co_await writer_.SendContinue(); !sent) co_return sent.error();
        }
        for (;;) {
            if (stream_.received.size() > 0) {
                std::size_t n = std::min(buf.size(), stream_.received.size());
                std::memcpy(buf.data(), stream_.received.front(), n);
                stream_.received.Consume(n);
                // The window opens only as fast as the handler takes the body.
                session_.Consumed(stream_, n);
                co_return n;
            }
            if (stream_.remoteEnded) co_return std::size_t{0};
            if (stream_.closed) co_return stream_exchange::StreamGone();
            co_await stream_exchange::WaitFor(stream_);
        }
    }
    std::optional<std::uint64_t> Length() const override { return length_; }
    const Headers& Trailers() const override { return stream_.trailers; }

  private:
    Session& session_;
    Stream& stream_;
    StreamWriter<Session>& writer_;
    std::optional<std::uint64_t> length_;
};

template <class Session>
class StreamWriter final : public ResponseWriter {
  public:
    using Stream = typename Session::Stream;

    StreamWriter(Session& session, Stream& stream) : session_(session), stream_(stream) {}

    Task<Status> SendInformational(int status, const Headers& headers) override {
        if (headWritten_ || stream_.closed) co_return Status{};
        if (status == 100) {
            if (continueSent_) co_return Status{};
            continueSent_ = true;
        }
        FieldSection<typename Session::Field> section(headers);
        section.Add(":status", std::to_string(status));
        section.AddAll(headers, false);
        session_.SubmitInformational(stream_, section.Native());
        session_.WantWrite();
        co_return Status{};
    }

    Task<Status> WriteHead(int status, const Headers& headers, bool hasBody,
                           std::optional<std::uint64_t> length) override {
        headWritten_ = true;
        if (stream_.closed) co_return stream_exchange::StreamGone();
        const bool bodyAllowed =
            status >= 200 && status != 204 && status != 304 && stream_.request.method != "HEAD";
        const bool framed = hasBody && bodyAllowed;
        FieldSection<typename Session::Field> section(headers);
        section.Add(":status", std::to_string(status));
        section.AddAll(headers, framed);
        if (!headers.Has("date")) section.Add("date", HTTPDate());
        if (framed && length) section.Add("content-length", std::to_string(*length));
        stream_.responding = framed;
        Status submitted = session_.SubmitResponse(stream_, section.Native(), framed);
        session_.WantWrite();
        co_return submitted;
    }

    Task<Status> WriteBody(std::span<const std::uint8_t> data) override {
        if (!stream_.responding || data.empty()) co_return Status{};  // HEAD, 204, 304: eaten
        if (stream_.closed) co_return stream_exchange::StreamGone();
        session_.QueueBody(stream_, data);
        session_.WantWrite();
        // Back-pressure: the next piece waits until the session has room for it.
        while (Session::SendFull(stream_) && !stream_.closed) {
            co_await stream_exchange::WaitFor(stream_);
        }
        if (stream_.closed && Session::SendLost(stream_)) co_return stream_exchange::StreamGone();
        co_return Status{};
    }

    Task<Status> Finish(const Headers& trailers) override {
        if (!stream_.responding) co_return Status{};
        if (stream_.closed) {
            // Body bytes the session had not taken yet went nowhere.
            if (Session::SendLost(stream_)) co_return stream_exchange::StreamGone();
            co_return Status{};
        }
        stream_.sendEnded = true;
        session_.EndBody(stream_, trailers);
        session_.WantWrite();
        co_return Status{};
    }

    Task<Result<std::unique_ptr<ByteStream>>> Upgrade(const Headers&) override {
        co_return Error{"protocol switching is not available over " +
                        std::string(Session::kProtocol)};
    }

    void Abort() override {
        if (!stream_.closed) session_.AbortStream(stream_);
    }
    bool HeadWritten() const override { return headWritten_; }

    // Sends "100 Continue" once, for a request that asked for it.
    Task<Status> SendContinue() {
        if (continueSent_ || headWritten_) co_return Status{};
        static const Headers kNone;
        co_return co_await SendInformational(100, kNone);
    }

  private:
    Session& session_;
    Stream& stream_;
    bool headWritten_ = false;
    bool continueSent_ = false;
};

// The session closed the stream (`reset`: with an error code, or the connection is gone). A
// handler still running is stopped, unless the stream ended cleanly with the whole request
// in, when it is only finishing up; every waiter wakes to see the close.
template <class Stream>
void CloseStream(Stream& stream, bool reset) {
    stream.closed = true;
    stream.reset = reset;
    if (!stream.handlerDone && (reset || !stream.remoteEnded)) {
        stream.cancel.emit(boost::asio::cancellation_type::terminal);
    }
    stream.Notify();
}

namespace stream_exchange {

// `hold` keeps the session alive until the exchange ends.
template <class Session>
Task<void> Run(Session& session, std::shared_ptr<typename Session::Stream> stream, Handler& handler,
               [[maybe_unused]] std::shared_ptr<void> hold) {
    try {
        StreamWriter<Session> writer(session, *stream);
        if (stream->fields.Malformed()) {
            co_await AnswerPlainText(writer, 400,
                                     "400 Bad Request: Host header does not match :authority\n");
        } else {
            std::optional<StreamBody<Session>> body;
            if (!stream->remoteEnded) {
                stream->request.body = &body.emplace(session, *stream, writer);
            }
            stream->request.informational = &writer;
            co_await handler.Serve(stream->request, writer);
            if (!writer.HeadWritten()) writer.Abort();
        }
    } catch (const std::exception&) {
        // A cancelled or failed exchange ends this stream only.
    }
    stream->handlerDone = true;
    session.StreamDone(*stream);
}

}  // namespace stream_exchange

// Answers a request whose head is complete on a coroutine of its own, which the stream's
// cancel signal stops: a malformed request with 400 and nothing forwarded, any other through
// the handler. `hold` keeps the session alive until then; its StreamDone(stream) runs last.
template <class Session>
void StartStream(const boost::asio::any_io_executor& executor, Session& session,
                 const std::shared_ptr<typename Session::Stream>& stream, Handler& handler,
                 std::shared_ptr<void> hold) {
    namespace asio = boost::asio;
    stream->expectContinue =
        EqualsIgnoreCase(stream->request.headers.Get("expect"), "100-continue");
    // The completion handler keeps the stream (and the signal its slot belongs to) alive
    // until the spawn has let go of the slot.
    asio::co_spawn(executor, stream_exchange::Run(session, stream, handler, std::move(hold)),
                   asio::bind_cancellation_slot(stream->cancel.slot(),
                                                [keep = stream](std::exception_ptr) {}));
}

}  // namespace quorvane::http
