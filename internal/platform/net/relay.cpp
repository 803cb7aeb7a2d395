#include "internal/platform/net/relay.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kPumpBuffer = 32 * 1024;
constexpr std::size_t kPooledBuffersPerThread = 256;

using PumpBuffer = std::array<std::byte, kPumpBuffer>;

// Buffers of this worker thread. A pump holds one only from the moment its socket is
// readable until the data read is written, so an idle connection costs no buffer at all.
class BufferPool {
  public:
    std::unique_ptr<PumpBuffer> Take() {
        if (free_.empty()) return std::make_unique<PumpBuffer>();
        auto buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
    }
    void Give(std::unique_ptr<PumpBuffer> buffer) {
        if (free_.size() < kPooledBuffersPerThread) free_.push_back(std::move(buffer));
    }

  private:
    std::vector<std::unique_ptr<PumpBuffer>> free_;
};

BufferPool& ThreadBuffers() {
    thread_local BufferPool pool;
    return pool;
}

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
        auto buffer = ThreadBuffers().Take();
        error_code readError;
        for (;;) {
            std::size_t n = from.read_some(asio::buffer(*buffer), readError);
            if (readError == asio::error::would_block) {
                readError = {};
                break;
            }
            if (n > 0) {
                auto [writeError, written] =
                    co_await asio::async_write(to, asio::buffer(buffer->data(), n), kTuple);
                if (writeError) {
                    readError = writeError;
                    break;
                }
            }
            if (readError) break;
        }
        ThreadBuffers().Give(std::move(buffer));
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
