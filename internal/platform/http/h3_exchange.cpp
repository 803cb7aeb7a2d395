/*
 * Gives a handler the body and the response writer of one HTTP/3 stream, as coroutines that wait
 * on the stream's wake timer. H3Body takes bytes from the receive buffer and returns credit as it
 * goes. H3Writer submits the head, then copies body data into SendPieces, from which nghttp3 pulls
 * through ReadH3ResponseBody. Pieces stay in memory until they are acknowledged, and WriteBody
 * waits while too many are outstanding. The order is informational heads, WriteHead, WriteBody,
 * Finish.
 */
#include "internal/platform/http/h3_exchange.hpp"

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

// Response bytes QUIC may hold unacknowledged before WriteBody makes the handler wait.
constexpr std::uint64_t kSendBound = 256 * 1024;

// as_tuple delivers a cancelled wait as a value instead of an exception. A wake does not say what
// changed, so callers test the stream's state again in a loop.
Task<void> WaitFor(H3Stream& stream) {
    co_await stream.wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

Error StreamGone() {
    return Error{"client closed the stream"};
}

}  // namespace

// Copies the data, so the caller may reuse its buffer, and takes a spare vector when there is one
// to save an allocation.
void SendPieces::Append(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> piece;
    if (!spare_.empty()) {
        piece = std::move(spare_.back());
        spare_.pop_back();
    }
    piece.assign(data.begin(), data.end());
    pieces_.push_back(std::move(piece));
    buffered_ += data.size();
}

// Hands out pointers, not copies. handed_ is the index of the first piece not yet given to
// nghttp3, so each piece goes out once.
std::size_t SendPieces::Hand(nghttp3_vec* out, std::size_t max) {
    std::size_t n = 0;
    while (n < max && handed_ < pieces_.size()) {
        auto& piece = pieces_[handed_++];
        out[n++] = {piece.data(), piece.size()};
    }
    return n;
}

// Frees whole pieces from the front and remembers progress inside a partly acknowledged one. With
// pieces of 100 and 50 bytes, n = 120 drops the first, sets frontAcked_ to 20 and leaves 30
// buffered.
void SendPieces::Acknowledge(std::uint64_t n) {
    // Clamped, because the unsigned count would wrap if n were larger.
    buffered_ -= std::min(n, buffered_);
    while (n > 0 && !pieces_.empty()) {
        const std::size_t left = pieces_.front().size() - frontAcked_;
        if (n < left) {
            frontAcked_ += n;
            return;
        }
        n -= left;
        frontAcked_ = 0;
        pieces_.front().clear();
        // clear() keeps the capacity for Append to use again; at most eight vectors are kept.
        if (spare_.size() < 8) spare_.push_back(std::move(pieces_.front()));
        pieces_.pop_front();
        // Removing the front shifts the remaining pieces down by one, so the index has to follow.
        if (handed_ > 0) --handed_;
    }
}

H3Body::H3Body(H3Session& session, H3Stream& stream, H3Writer& writer)
    : session_(session), stream_(stream), writer_(writer) {
    auto text = stream.request.headers.Get("content-length");
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The length is set only if the whole text is a number that fits. A missing header, "12abc" or
    // an overflowing value leaves it unset.
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) length_ = n;
}

Task<Result<std::size_t>> H3Body::Read(std::span<std::uint8_t> buf) {
    // The 100 response waits for the first read, so a handler that answers without reading never
    // invites the body.
    if (stream_.expectContinue) {
        stream_.expectContinue = false;
        if (auto sent = co_await writer_.SendContinue(); !sent) co_return sent.error();
    }
    for (;;) {
        // Buffered bytes come before the end and closed checks, so data that arrived ahead of a
        // close is still delivered, and a body received in full ends normally.
        if (stream_.received.size() > 0) {
            std::size_t n = std::min(buf.size(), stream_.received.size());
            std::memcpy(buf.data(), stream_.received.front(), n);
            stream_.received.Consume(n);
            if (!stream_.closed) session_.Consumed(stream_.id, n);
            co_return n;
        }
        if (stream_.remoteEnded) co_return std::size_t{0};
        if (stream_.closed) co_return StreamGone();
        co_await WaitFor(stream_);
    }
}

Task<Status> H3Writer::SendContinue() {
    if (continueSent_ || headWritten_) co_return Status{};
    static const Headers kNone;
    co_return co_await SendInformational(100, kNone);
}

Task<Status> H3Writer::SendInformational(int status, const Headers& headers) {
    if (headWritten_ || stream_.closed) co_return Status{};
    if (status == 100) {
        if (continueSent_) co_return Status{};
        // Shared by SendContinue and a handler that sends 100 itself, so only one goes out.
        continueSent_ = true;
    }
    FieldSection<nghttp3_nv> section;
    section.Add(":status", std::to_string(status));
    section.AddAll(headers, false);
    const auto& nv = section.Native();
    nghttp3_conn_submit_info(session_.Native(), stream_.id, nv.data(), nv.size());
    session_.WantWrite();
    co_return Status{};
}

Task<Status> H3Writer::WriteHead(int status, const Headers& headers, bool hasBody,
                                 std::optional<std::uint64_t> length) {
    // Set even if the stream turns out to be closed, so no informational response can follow this
    // call.
    headWritten_ = true;
    if (stream_.closed) co_return StreamGone();
    const bool bodyAllowed =
        status >= 200 && status != 204 && status != 304 && stream_.request.method != "HEAD";
    // A 304 given a body comes out unframed: it gets no reader, the stream ends with the head, and
    // WriteBody drops the data.
    const bool framed = hasBody && bodyAllowed;
    FieldSection<nghttp3_nv> section;
    section.Add(":status", std::to_string(status));
    section.AddAll(headers, framed);
    if (!headers.Has("date")) section.Add("date", HTTPDate());
    if (framed && length) section.Add("content-length", std::to_string(*length));
    const auto& nv = section.Native();
    static const nghttp3_data_reader kReader{&ReadH3ResponseBody};
    stream_.responding = framed;
    int rv = nghttp3_conn_submit_response(session_.Native(), stream_.id, nv.data(), nv.size(),
                                          framed ? &kReader : nullptr);
    session_.WantWrite();
    if (rv != 0) co_return Error{nghttp3_strerror(rv)};
    co_return Status{};
}

Task<Status> H3Writer::WriteBody(std::span<const std::uint8_t> data) {
    if (!stream_.responding || data.empty()) co_return Status{};  // HEAD, 204, 304: eaten
    if (stream_.closed) co_return StreamGone();
    stream_.sending.Append(data);
    // Needed because nghttp3 stops pulling once the reader has reported that it would block. With
    // 300000 bytes buffered against a bound of 262144, the handler then waits until 37856 are
    // acknowledged.
    nghttp3_conn_resume_stream(session_.Native(), stream_.id);
    session_.WantWrite();
    while (stream_.sending.Buffered() > kSendBound && !stream_.closed) co_await WaitFor(stream_);
    // A stream that closed without a reset while waiting counts as success.
    if (stream_.closed && stream_.reset) co_return StreamGone();
    co_return Status{};
}

Task<Status> H3Writer::Finish(const Headers& trailers) {
    if (!stream_.responding || stream_.closed) co_return Status{};
    // Set before the resume, so that the next pull sees it and can report EOF, even with no bytes
    // left to hand out.
    stream_.sendEnded = true;
    if (!trailers.empty()) {
        FieldSection<nghttp3_nv> section;
        section.AddAll(trailers, false);
        const auto& nv = section.Native();
        nghttp3_conn_submit_trailers(session_.Native(), stream_.id, nv.data(), nv.size());
    }
    nghttp3_conn_resume_stream(session_.Native(), stream_.id);
    session_.WantWrite();
    co_return Status{};
}

Task<Result<std::unique_ptr<ByteStream>>> H3Writer::Upgrade(const Headers&) {
    co_return Error{"protocol switching is not available over HTTP/3"};
}

void H3Writer::Abort() {
    if (stream_.closed) return;
    session_.ResetStream(stream_.id, NGHTTP3_H3_INTERNAL_ERROR);
}

nghttp3_ssize ReadH3ResponseBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt,
                                 uint32_t* flags, void*, void* streamUser) {
    auto* stream = static_cast<H3Stream*>(streamUser);
    if (!stream) return NGHTTP3_ERR_CALLBACK_FAILURE;
    const std::size_t n = stream->sending.Hand(vec, veccnt);
    // EOF may go out together with the last pieces. With nothing handed out and no end yet, the
    // stream parks until WriteBody or Finish resumes it.
    if (stream->sending.AllHanded() && stream->sendEnded) {
        *flags |= NGHTTP3_DATA_FLAG_EOF;
        return static_cast<nghttp3_ssize>(n);
    }
    if (n == 0) return NGHTTP3_ERR_WOULDBLOCK;
    return static_cast<nghttp3_ssize>(n);
}

}  // namespace quorvane::http
