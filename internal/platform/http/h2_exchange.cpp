/*
 * Carries one request and its response between a handler's coroutine and nghttp2's callbacks. The
 * two sides meet in the shared H2Stream: body bytes queue in `received` until Read takes them,
 * response bytes in `sending` until ReadResponseBody copies them into DATA frames. Submitting to
 * nghttp2 only queues a frame, so WantWrite has to follow. WriteHead comes before WriteBody and
 * Finish, which do nothing until `responding` is set.
 */
#include "internal/platform/http/h2_exchange.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "internal/platform/http/field_section.hpp"
#include "internal/platform/http/h1_fields.hpp"

namespace quorvane::http {
namespace {

namespace asio = boost::asio;

// The timer never expires by itself, so a cancel such as Notify ends the wait; as_tuple returns
// that as a value instead of throwing. A Notify with nobody waiting is lost, so callers test their
// condition first.
Task<void> WaitFor(H2Stream& stream) {
    co_await stream.wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

Error StreamGone() {
    return Error{"client closed the stream"};
}

}  // namespace

H2Body::H2Body(H2Session& session, H2Stream& stream, H2Writer& writer)
    : session_(session), stream_(stream), writer_(writer) {
    // The length stays unset unless the whole field is a number that fits 64 bits: "12" gives 12,
    // "12a" stops at the a and gives none.
    auto text = stream.request.headers.Get("content-length");
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) length_ = n;
}

Task<Result<std::size_t>> H2Body::Read(std::span<std::uint8_t> buf) {
    // The go-ahead waits for the first read, so a handler that answers without reading does not
    // invite the body.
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
            nghttp2_session_consume(session_.Native(), stream_.id, n);
            session_.WantWrite();
            co_return n;
        }
        // Tested after the queue, so bytes already received are still delivered, and before
        // `closed`, so a complete body ends with 0 even on a closed stream.
        if (stream_.remoteEnded) co_return std::size_t{0};
        if (stream_.closed) co_return StreamGone();
        co_await WaitFor(stream_);
    }
}

Task<Status> H2Writer::SendContinue() {
    if (continueSent_ || headWritten_) co_return Status{};
    static const Headers kNone;
    co_return co_await SendInformational(100, kNone);
}

Task<Status> H2Writer::SendInformational(int status, const Headers& headers) {
    if (headWritten_ || stream_.closed) co_return Status{};
    if (status == 100) {
        if (continueSent_) co_return Status{};
        continueSent_ = true;
    }
    FieldSection<nghttp2_nv> block;
    block.Add(":status", std::to_string(status));
    block.AddAll(headers, false);
    const auto& nv = block.Native();
    // Without an END_STREAM flag the stream stays open for the final head.
    nghttp2_submit_headers(session_.Native(), NGHTTP2_FLAG_NONE, stream_.id, nullptr, nv.data(),
                           nv.size(), nullptr);
    session_.WantWrite();
    co_return Status{};
}

Task<Status> H2Writer::WriteHead(int status, const Headers& headers, bool hasBody,
                                 std::optional<std::uint64_t> length) {
    headWritten_ = true;
    if (stream_.closed) co_return StreamGone();
    bodyAllowed_ =
        status >= 200 && status != 204 && status != 304 && stream_.request.method != "HEAD";
    const bool framed = hasBody && bodyAllowed_;
    FieldSection<nghttp2_nv> block;
    block.Add(":status", std::to_string(status));
    block.AddAll(headers, framed);
    if (!headers.Has("date")) block.Add("date", HTTPDate());
    if (framed && length) block.Add("content-length", std::to_string(*length));
    const auto& nv = block.Native();
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream_;
    provider.read_callback = &ReadResponseBody;
    // With no provider, nghttp2 ends the stream with the head itself. A 304 given a body leaves
    // this false, so WriteBody accepts the bytes and sends none.
    stream_.responding = framed;
    int rv = nghttp2_submit_response(session_.Native(), stream_.id, nv.data(), nv.size(),
                                     framed ? &provider : nullptr);
    session_.WantWrite();
    if (rv != 0) co_return Error{nghttp2_strerror(rv)};
    co_return Status{};
}

Task<Status> H2Writer::WriteBody(std::span<const std::uint8_t> data) {
    if (!stream_.responding || data.empty()) co_return Status{};  // HEAD, 204, 304: eaten
    stream_.sending.Append(data.data(), data.size());
    nghttp2_session_resume_data(session_.Native(), stream_.id);
    session_.WantWrite();
    // Back-pressure: the next piece waits until nghttp2 has taken this one.
    while (stream_.sending.size() > 0 && !stream_.closed) co_await WaitFor(stream_);
    // A close after the last byte was taken still counts as success.
    if (stream_.closed && stream_.sending.size() > 0) co_return StreamGone();
    co_return Status{};
}

Task<Status> H2Writer::Finish(const Headers& trailers) {
    if (!stream_.responding) co_return Status{};
    // Both fields are set before the resume because ReadResponseBody reads them once `sending` is
    // empty. Finish does not wait for the end to go out.
    stream_.sendEnded = true;
    stream_.sendTrailers = trailers;
    nghttp2_session_resume_data(session_.Native(), stream_.id);
    session_.WantWrite();
    co_return Status{};
}

Task<Result<std::unique_ptr<ByteStream>>> H2Writer::Upgrade(const Headers&) {
    co_return Error{"protocol switching is not available over HTTP/2"};
}

void H2Writer::Abort() {
    if (stream_.closed) return;
    nghttp2_submit_rst_stream(session_.Native(), NGHTTP2_FLAG_NONE, stream_.id,
                              NGHTTP2_INTERNAL_ERROR);
    session_.WantWrite();
}

ssize_t ReadResponseBody(nghttp2_session* session, int32_t streamID, uint8_t* buf, size_t length,
                         uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<H2Stream*>(source->ptr);
    // With room for 16384 and 20000 bytes queued, one call copies 16384 and the next copies 3616
    // and wakes WriteBody.
    const std::size_t n = std::min(length, stream.sending.size());
    if (n > 0) {
        std::memcpy(buf, stream.sending.front(), n);
        stream.sending.Consume(n);
        if (stream.sending.size() == 0) stream.Notify();
        return static_cast<ssize_t>(n);
    }
    // Once deferred, nghttp2 stops asking for this stream until nghttp2_session_resume_data, hence
    // that call in WriteBody and Finish.
    if (!stream.sendEnded) return NGHTTP2_ERR_DEFERRED;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!stream.sendTrailers.empty()) {
        FieldSection<nghttp2_nv> block;
        block.AddAll(stream.sendTrailers, false);
        const auto& nv = block.Native();
        // The trailers then carry END_STREAM; if they cannot be queued, the flag stays off and the
        // DATA frame ends the stream.
        if (nghttp2_submit_trailer(session, streamID, nv.data(), nv.size()) == 0) {
            *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
    }
    return 0;
}

void ByteQueue::Append(const std::uint8_t* p, std::size_t n) {
    if (head_ > 0 && head_ == data_.size()) {
        data_.clear();
        head_ = 0;
    }
    data_.insert(data_.end(), p, p + n);
}

// `n` must not exceed the unread size. The rest moves down only when over half is read: of 10
// bytes, reading 4 just advances head_, and 2 more make it 6, so the last 4 move to the front.
void ByteQueue::Consume(std::size_t n) {
    head_ += n;
    if (head_ == data_.size()) {
        data_.clear();
        head_ = 0;
    } else if (head_ > data_.size() / 2) {
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

}  // namespace quorvane::http
