#include "internal/platform/net/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>

#include "internal/platform/net/buffer_pool.hpp"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

void closeBoth(tcp::socket& a, tcp::socket& b) {
    error_code ignored;
    a.close(ignored);
    b.close(ignored);
}

// Copies from -> to until `from` ends. Waits for readability without a buffer, then reads
// what is there without blocking and writes it out before reading again (back-pressure).
// `ended` is this direction's flag, `otherEnded` the opposite one's (both pumps run on one
// thread).
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, bool& ended,
                           const bool& otherEnded) {
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    error_code ec;
    from.non_blocking(true, ec);
    while (!ec) {
        auto [waitError] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
        if (waitError) break;
        BorrowedBuffer buffer;
        const std::span<std::byte> bytes = buffer.Bytes();
        error_code readError;
        for (;;) {
            std::size_t n = from.read_some(asio::buffer(bytes.data(), bytes.size()), readError);
            if (readError == asio::error::would_block) {
                readError = {};
                break;
            }
            if (n > 0) {
                auto [writeError, written] =
                    co_await asio::async_write(to, asio::buffer(bytes.data(), n), kTuple);
                if (writeError) {
                    readError = writeError;
                    break;
                }
            }
            if (readError) break;
            // A short read drained the socket; the next wait reports what comes later.
            if (n < bytes.size()) break;
        }
        if (readError == asio::error::eof) {
            ended = true;
            // After the other direction the relay closes both at once, which ends `to`'s
            // stream as well.
            if (!otherEnded) {
                error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
            }
            co_return;
        }
        ec = readError;
    }
    // A failed direction ends the relay: closing both also ends the other pump.
    closeBoth(from, to);
}

}  // namespace

asio::awaitable<void> Relay(tcp::socket& a, tcp::socket& b) {
    using namespace asio::experimental::awaitable_operators;
    bool aEnded = false;
    bool bEnded = false;
    co_await (pump(a, b, aEnded, bEnded) && pump(b, a, bEnded, aEnded));
    closeBoth(a, b);
}

}  // namespace quorvane::net
