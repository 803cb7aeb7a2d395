// The response side of the HTTP/1.1 client: body reader and upgraded byte stream.

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "internal/platform/http/h1_client_exchange.hpp"

namespace quorvane::http::h1 {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Hands out the response body in stages: first what the exchange's buffer already holds, through
// the parser, then either straight from the socket (known length) or on through the parser
// (chunked, or ended by the connection's close). A count of 0 tells the caller that the body is
// over.
template <class Stream>
class H1BodyReader final : public BodyReader {
  public:
    explicit H1BodyReader(std::shared_ptr<Exchange<Stream>> x) : x_(std::move(x)) {}
    ~H1BodyReader() override {
        // Closing here would make the exchange unfit for reuse; left alone, it goes to the pool
        // when its last shared_ptr is dropped. Otherwise the stop comes first, as a running writer
        // holds its own reference to the exchange.
        if (x_->Reusable()) return;  // back to the pool with the exchange
        x_->StopWriter();
        x_->Close();
    }

    // BodyReader
    Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
        auto& p = *x_->parser;
        // A body that came with its head (or with an earlier read) needs no wait at all.
        if (x_->buffer.size() > 0 && !p.is_done()) {
            p.SetBodyBuffer(buf);
            boost::system::error_code ec;
            x_->buffer.consume(p.put(x_->buffer.data(), ec));
            // need_buffer means `buf` is full and need_more that the buffered bytes ran out;
            // neither is a failure. If only framing was consumed, such as a chunk size line,
            // nothing was produced and the code below goes on to the socket.
            if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
                if (writerRunning()) co_await finish();
                co_return ReadError(ec, true);
            }
            if (p.BodyProduced() > 0) co_return p.BodyProduced();
        }
        if (p.is_done()) {
            if (writerRunning()) co_await finish();
            co_return std::size_t{0};
        }
        // Once nothing is read ahead, a body of known length goes from the socket straight
        // into the caller's buffer: one copy of every byte fewer than through the parser.
        if (!x_->bodyLeft && !p.is_done() && !p.chunked() && x_->buffer.size() == 0) {
            // With 4,000 of 100,000 bytes delivered from the buffer, bodyLeft becomes 96,000. From
            // then on the parser sees no more of the body and never becomes done, which is why
            // Reusable also accepts a bodyLeft of 0.
            if (auto left = p.content_length_remaining()) x_->bodyLeft = *left;
        }
        if (x_->bodyLeft) co_return co_await readPastParser(buf);
        while (!p.is_done()) {
            p.SetBodyBuffer(buf);
            auto [ec, n] = co_await bhttp::async_read_some(x_->stream, x_->buffer, p, kTuple);
            if (ec == bhttp::error::need_buffer) ec = {};
            // Only a body that lasts until the connection closes may end this way: put_eof
            // completes the message and replaces ec. With a length or chunks the error stays and
            // is reported as an unexpected EOF.
            if (ec == asio::ssl::error::stream_truncated && p.need_eof()) p.put_eof(ec);
            if (ec) {
                co_await finish();
                co_return ReadError(ec, true);
            }
            // A pass may bring framing but no body bytes. Returning 0 then would look like the
            // end, so the loop reads again.
            if (p.BodyProduced() > 0) co_return p.BodyProduced();
        }
        co_await finish();
        co_return std::size_t{0};
    }
    std::optional<std::uint64_t> Length() const override {
        const auto& p = *x_->parser;
        if (p.chunked()) return std::nullopt;
        // The length declared in the head, not what is still to be read.
        if (auto len = p.content_length()) return *len;
        return std::nullopt;
    }
    const Headers& Trailers() const override { return x_->parser->trailers(); }

  private:
    // Needs bodyLeft set and the exchange's buffer empty, or bytes would be delivered out of
    // order.
    Task<Result<std::size_t>> readPastParser(std::span<std::uint8_t> buf) {
        std::uint64_t& left = *x_->bodyLeft;
        if (left == 0) {
            co_await finish();
            co_return std::size_t{0};
        }
        // Never asks for more than the body has left: with 500 bytes to go, a 32,768 byte buffer
        // still reads at most 500, so anything behind the body stays in the socket.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
        auto [ec, n] = co_await x_->stream.async_read_some(asio::buffer(buf.data(), want), kTuple);
        if (ec) {
            co_await finish();
            const bool cut = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
            co_return ReadError(cut ? bhttp::error::partial_message : ec, true);
        }
        left -= n;
        co_return n;
    }

    // Without a started writer nobody sets writerDone, and waiting for it would not end.
    bool writerRunning() const { return x_->writerStarted && !x_->writerDone.IsSet(); }

    // The response is over: a request body still being sent is not wanted any more.
    Task<void> finish() {
        // With no writer running the connection is left untouched, so it can still return to the
        // pool.
        if (!writerRunning()) co_return;
        // The wait comes last because the writer uses the request through a plain pointer: once
        // Read has returned, the caller may release it. Stopping and closing first end its pending
        // operation.
        x_->StopWriter();
        x_->Close();
        co_await x_->writerDone.Wait();
    }

    std::shared_ptr<Exchange<Stream>> x_;
};

template <class Stream>
class H1UpgradedStream final : public ByteStream {
  public:
    explicit H1UpgradedStream(std::shared_ptr<Exchange<Stream>> x) : x_(std::move(x)) {}
    ~H1UpgradedStream() override { x_->Close(); }

    // ByteStream
    Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
        // Bytes that arrived together with the 101 head already belong to the new protocol and
        // must go out first. Ten buffered bytes read through a 4 byte span come as 4, 4 and 2,
        // before the socket is touched.
        if (x_->buffer.size() > 0) {
            const std::size_t n =
                asio::buffer_copy(asio::buffer(buf.data(), buf.size()), x_->buffer.data());
            x_->buffer.consume(n);
            co_return n;
        }
        auto [ec, n] =
            co_await x_->stream.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            co_return std::size_t{0};
        }
        if (ec) co_return Error{ec.message()};
        co_return n;
    }
    Task<Status> Write(std::span<const std::uint8_t> data) override {
        auto [ec, n] =
            co_await asio::async_write(x_->stream, asio::buffer(data.data(), data.size()), kTuple);
        if (ec) co_return Error{ec.message()};
        co_return Status{};
    }
    Task<Status> ShutdownWrite() override {
        // A TCP half close; over TLS the peer sees the stream end without close_notify.
        boost::system::error_code ec;
        beast::get_lowest_layer(x_->stream).shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (ec) co_return Error{ec.message()};
        co_return Status{};
    }

  private:
    std::shared_ptr<Exchange<Stream>> x_;
};

}  // namespace

// partial_message is left out, since part of an answer had arrived by then.
bool ClosedBeforeAnswer(const boost::system::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
}

Error ReadError(const boost::system::error_code& ec, bool headSeen) {
    // The same end of stream is a plain "EOF" before a head and a broken body after one.
    if (ec == bhttp::error::end_of_stream) return Error{headSeen ? "unexpected EOF" : "EOF"};
    if (ec == bhttp::error::partial_message || ec == asio::ssl::error::stream_truncated) {
        return Error{"unexpected EOF"};
    }
    if (ec == asio::error::operation_aborted) return Error{"context canceled"};
    return Error{ec.message()};
}

template <class Stream>
std::unique_ptr<BodyReader> NewBodyReader(std::shared_ptr<Exchange<Stream>> x) {
    return std::make_unique<H1BodyReader<Stream>>(std::move(x));
}

template <class Stream>
std::unique_ptr<ByteStream> NewUpgradedStream(std::shared_ptr<Exchange<Stream>> x) {
    return std::make_unique<H1UpgradedStream<Stream>>(std::move(x));
}

using Plain = asio::ip::tcp::socket;
using Secure = asio::ssl::stream<asio::ip::tcp::socket>;
// The templates are defined in this source file, so each stream type that other sources use needs
// its instantiations here, or linking fails.
template std::unique_ptr<BodyReader> NewBodyReader(std::shared_ptr<Exchange<Plain>>);
template std::unique_ptr<BodyReader> NewBodyReader(std::shared_ptr<Exchange<Secure>>);
template std::unique_ptr<ByteStream> NewUpgradedStream(std::shared_ptr<Exchange<Plain>>);
template std::unique_ptr<ByteStream> NewUpgradedStream(std::shared_ptr<Exchange<Secure>>);

}  // namespace quorvane::http::h1
