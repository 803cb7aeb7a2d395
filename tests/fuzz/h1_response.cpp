// The HTTP/1.1 client fed a backend's bytes: response heads, 1xx, body framing, upgrades.
// The first input byte picks the request (GET, HEAD, POST with a body, POST expecting
// 100-continue); the rest is what the backend answers. Whatever it answers, the exchange
// must end without an exception reaching the top, and a body must match its declared length.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "internal/platform/http/h1_client.hpp"
#include "tests/fuzz/check.hpp"
#include "tests/fuzz/socket_pair.hpp"

namespace asio = boost::asio;
using namespace quorvane;

namespace {

class FixedBody final : public http::BodyReader {
  public:
    // The text is copied out across successive Read() calls, with offset_ marking how far they
    // have got. Once offset_ reaches the end, n is 0, which callers take as the end of the body.
    // Length() stays the full size throughout, not what remains.
    explicit FixedBody(std::string text) : text_(std::move(text)) {}
    http::Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
        // With "hello" and a 3-byte buffer, successive reads return 3, 2 and then 0.
        const std::size_t n = std::min(buf.size(), text_.size() - offset_);
        std::memcpy(buf.data(), text_.data() + offset_, n);
        offset_ += n;
        co_return n;
    }
    std::optional<std::uint64_t> Length() const override { return text_.size(); }
    const http::Headers& Trailers() const override { return trailers_; }

  private:
    std::string text_;
    std::size_t offset_ = 0;
    http::Headers trailers_;
};

class CountingSink final : public http::InformationalSink {
  public:
    http::Task<Status> SendInformational(int status, const http::Headers&) override {
        FUZZ_CHECK(status >= 100 && status < 200 && status != 101);  // never a final answer
        co_return Status{};
    }
};

// Writes the whole answer without waiting for the request, so the client may find response bytes
// before it has finished sending. Both parameters are taken by value because the coroutine
// outlives the call that spawns it.
http::Task<void> Backend(asio::ip::tcp::socket socket, std::string answer) {
    co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    // Only the sending half closes. The client then sees end of stream, which ends a body that has
    // no declared length, while its request can still arrive.
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    std::string request;
    // Reads until the client closes, so the socket stays open for the client's writes. Errors come
    // back in the tuple instead of being thrown.
    co_await asio::async_read(socket, asio::dynamic_buffer(request),
                              asio::as_tuple(asio::use_awaitable));
}

// The request only points at body and sink, so both live in this coroutine's frame, which lasts
// until the response has been drained.
http::Task<void> Exchange(asio::ip::tcp::socket socket, std::uint8_t mode) {
    http::Request request;
    request.scheme = "http";
    request.authority = "backend.test";
    request.host = "backend.test";
    request.target = "/";
    FixedBody body("hello");
    CountingSink sink;
    request.informational = &sink;
    switch (mode % 4) {
        case 0:
            request.method = "GET";
            break;
        case 1:
            request.method = "HEAD";
            break;
        // Sits before default so that it can fall through: a first byte of 7 gives 3, a POST with
        // Expect, while 2 gives the same POST without it.
        case 3:
            request.headers.Add("Expect", "100-continue");
            [[fallthrough]];
        default:
            request.method = "POST";
            request.body = &body;
    }
    http::H1Settings settings;
    // Keeps the wait for a 100 answer short, so that inputs without one do not slow the run.
    settings.continueTimeout = std::chrono::milliseconds(1);
    auto response = co_await http::H1RoundTrip(std::move(socket), request, settings);
    if (!response) co_return;
    // An interim answer is passed on, never returned as the final one.
    FUZZ_CHECK(response->status >= 200 || response->status == 101);
    std::array<std::uint8_t, 1024> buf;
    if (response->body) {
        std::uint64_t total = 0;
        for (;;) {
            auto n = co_await response->body->Read(buf);
            // A body that fails midway is an accepted outcome and skips the length check below,
            // which holds only for a body that ended normally.
            if (!n) co_return;
            if (*n == 0) break;
            total += *n;
        }
        if (auto length = response->body->Length()) FUZZ_CHECK(*length == total);
    }
    if (response->upgraded) {
        for (;;) {
            auto n = co_await response->upgraded->ReadSome(buf);
            if (!n || *n == 0) break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no mode to pick.
    if (size == 0) return 0;
    asio::io_context io;
    auto [client, backend] = fuzz::SocketPair(io);
    asio::co_spawn(io, Exchange(std::move(client), data[0]), asio::detached);
    asio::co_spawn(
        io,
        Backend(std::move(backend), std::string(reinterpret_cast<const char*>(data) + 1, size - 1)),
        asio::detached);
    io.run();
    return 0;
}
