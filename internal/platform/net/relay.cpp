#include "internal/platform/net/relay.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "internal/platform/net/buffer_pool.hpp"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// What `from` holds now, without waiting: would_block when nothing, eof at its end.
std::size_t readNow(tcp::socket& from, std::span<std::byte> bytes, error_code& ec) {
    const ssize_t n = ::recv(from.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
        ec = asio::error::eof;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ec = asio::error::would_block;
    } else {
        ec = error_code(errno, boost::system::system_category());
    }
    return 0;
}

// The state of one relay, kept alive by its pending operations alone: an idle relay is this
// object and one readiness wait per socket, no coroutine frame and no buffer.
class Relaying : public std::enable_shared_from_this<Relaying> {
  public:
    Relaying(tcp::socket a, tcp::socket b, asio::any_completion_handler<void()> done)
        : sockets_{std::move(a), std::move(b)}, done_(std::move(done)) {}

    // The client usually speaks first and its bytes are there once the backend is connected:
    // reading them at once saves a wait. The backend has yet to hear anything.
    void Start() {
        readable(0, {});
        wait(1);
    }

  private:
    // Direction d copies sockets_[d] to sockets_[1 - d].
    struct Direction {
        std::unique_ptr<BufferPool::Buffer> buffer;  // borrowed while bytes are under way
        bool ended = false;                          // its source ended or failed
    };

    void wait(int d) {
        sockets_[d].async_wait(
            tcp::socket::wait_read,
            [self = shared_from_this(), d](const error_code& ec) { self->readable(d, ec); });
    }

    // Reads what is there and writes it out before reading again (back-pressure); a short
    // read drained the socket, and the next wait reports what comes later.
    void readable(int d, error_code ec) {
        if (ec) return fail(d);
        Direction& dir = directions_[d];
        if (!dir.buffer) dir.buffer = BufferPool::ThisThread().Take();
        const std::span<std::byte> bytes(dir.buffer->data(), dir.buffer->size());
        const std::size_t n = readNow(sockets_[d], bytes, ec);
        if (n > 0) {
            asio::async_write(sockets_[1 - d], asio::buffer(bytes.data(), n),
                              [self = shared_from_this(), d, full = n == bytes.size()](
                                  const error_code& writeError, std::size_t) {
                                  self->written(d, writeError, full);
                              });
            return;
        }
        giveBack(dir);
        if (ec == asio::error::would_block) return wait(d);
        if (ec == asio::error::eof) return end(d);
        fail(d);
    }

    void written(int d, const error_code& ec, bool full) {
        if (ec) {
            giveBack(directions_[d]);
            return fail(d);
        }
        if (full) return readable(d, {});
        giveBack(directions_[d]);
        wait(d);
    }

    // End of stream: the other side learns it by a shutdown of our sending side, unless its
    // own direction has already ended, when the close that follows does it.
    void end(int d) {
        directions_[d].ended = true;
        if (!directions_[1 - d].ended) {
            error_code ignored;
            sockets_[1 - d].shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        finish();
    }

    // A failed direction ends the relay: closing both ends the other direction's wait too.
    void fail(int d) {
        directions_[d].ended = true;
        closeBoth();
        if (directions_[1 - d].ended) finish();
    }

    void closeBoth() {
        error_code ignored;
        sockets_[0].close(ignored);
        sockets_[1].close(ignored);
    }

    void finish() {
        closeBoth();
        if (done_) std::move(done_)();
    }

    void giveBack(Direction& dir) {
        if (dir.buffer) BufferPool::ThisThread().Give(std::move(dir.buffer));
    }

    std::array<tcp::socket, 2> sockets_;
    std::array<Direction, 2> directions_;
    asio::any_completion_handler<void()> done_;
};

}  // namespace

void StartRelay(tcp::socket a, tcp::socket b, asio::any_completion_handler<void()> done) {
    std::make_shared<Relaying>(std::move(a), std::move(b), std::move(done))->Start();
}

asio::awaitable<void> Relay(tcp::socket& a, tcp::socket& b) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&a, &b](auto handler) { StartRelay(std::move(a), std::move(b), std::move(handler)); },
        asio::use_awaitable);
}

}  // namespace quorvane::net
