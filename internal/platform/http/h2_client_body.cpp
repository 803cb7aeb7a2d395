// The response body of the HTTP/2 client: hands on buffered DATA and opens the window again
// by what the reader took.

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/platform/http/h2_client_session.hpp"

namespace quorvane::http::h2 {

namespace {

// Holds a share of the Session, so the connection state lives at least as long as this reader.
// Dropping it before the end stops the pump and closes the socket.
class H2BodyReader final : public BodyReader {
  public:
    explicit H2BodyReader(std::shared_ptr<Session> s) : s_(std::move(s)) {
        const auto len = s_->headers.Get("content-length");
        std::uint64_t v = 0;
        if (!len.empty() &&
            std::from_chars(len.data(), len.data() + len.size(), v).ec == std::errc{}) {
            length_ = v;
        }
    }
    ~H2BodyReader() override {
        s_->StopPump();
        s_->Close();
    }

    // BodyReader
    Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
        // Buffered bytes are handed out before an end or a failure is reported. A result of 0
        // marks the end, so buf must not be empty.
        while (s_->ringSize == 0) {
            if (s_->ended) co_return co_await finish();
            if (s_->closed) {
                co_await finish();
                co_return s_->failure.value_or(Error{"unexpected EOF"});
            }
            co_await s_->readerWake.Wait();
        }
        const std::size_t n = std::min(buf.size(), s_->ringSize);
        // The ring may wrap, so the copy has two parts. With ringStart 262000 and n 1000, 144
        // bytes come from the tail and 856 from the front, and ringStart becomes 856.
        const std::size_t first = std::min(n, kWindow - s_->ringStart);
        std::memcpy(buf.data(), s_->ring.get() + s_->ringStart, first);
        std::memcpy(buf.data() + first, s_->ring.get(), n - first);
        s_->ringStart = (s_->ringStart + n) % kWindow;
        s_->ringSize -= n;
        // Gives the bytes back to both the stream and the connection window; the writer is woken
        // to send any WINDOW_UPDATE this queues.
        nghttp2_session_consume(s_->ng, s_->streamID, n);
        s_->writerWake.Notify();
        co_return n;
    }
    std::optional<std::uint64_t> Length() const override { return length_; }
    const Headers& Trailers() const override { return s_->trailers; }

  private:
    // The response has ended: a request body still being sent is not wanted any more.
    Task<Result<std::size_t>> finish() {
        if (s_->pumpStarted && !s_->pumpDone.IsSet()) {
            s_->StopPump();
            co_await s_->pumpDone.Wait();
        }
        s_->Close();
        co_return std::size_t{0};
    }

    std::shared_ptr<Session> s_;
    std::optional<std::uint64_t> length_;
};

}  // namespace

std::unique_ptr<BodyReader> NewBodyReader(std::shared_ptr<Session> s) {
    return std::make_unique<H2BodyReader>(std::move(s));
}

}  // namespace quorvane::http::h2
