#include "internal/platform/net/relay.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kPumpBuffer = 32 * 1024;

void closeBoth(tcp::socket& a, tcp::socket& b) {
    error_code ignored;
    a.close(ignored);
    b.close(ignored);
}

// Copies from -> to until `from` ends. The buffer lives in the coroutine frame: one
// allocation per direction for the connection's whole life. `ended` is this direction's
// flag, `otherEnded` the opposite one's (both pumps run on one thread).
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, bool& ended,
                           const bool& otherEnded) {
    std::array<std::byte, kPumpBuffer> buffer;
    for (;;) {
        auto [readError, n] = co_await from.async_read_some(asio::buffer(buffer),
                                                            asio::as_tuple(asio::use_awaitable));
        if (n > 0) {
            auto [writeError, written] = co_await asio::async_write(
                to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
            if (writeError) break;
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
        if (readError) break;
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
