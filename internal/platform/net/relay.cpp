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
#include <utility>

#include "internal/platform/net/buffer_pool.hpp"
#include "internal/platform/net/nonblocking_socket.hpp"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// The state of one relay, kept alive by its pending operations alone: an idle relay is this
// object and a queued read per socket, no coroutine frame and no buffer.
class Relaying : public std::enable_shared_from_this<Relaying> {
  public:
    Relaying(tcp::socket a, tcp::socket b, bool bNoDelay, asio::any_completion_handler<void()> done)
        : sockets_{std::move(a), std::move(b)},
          directions_{Direction(*this, 0), Direction(*this, 1)},
          noDelay_{true, bNoDelay},
          done_(std::move(done)) {}

    // The client's first bytes are usually there by now: read here, they go to the backend
    // without waiting for a turn in the worker's queue.
    void Start() {
        readNow(0);
        read(1);
    }

  private:
    // Direction d copies sockets_[d] to sockets_[1 - d].
    struct Direction {
        Direction(Relaying& relay, int d)
            : relay(&relay), d(d), reading(this, &Direction::attempt, &Direction::complete) {}
        Direction(const Direction&) = delete;  // `reading` knows where it is
        Direction& operator=(const Direction&) = delete;

        static ReactorRead::Outcome attempt(void* self) {
            auto* dir = static_cast<Direction*>(self);
            return dir->relay->attempt(dir->d);
        }
        static void complete(void* self, const error_code& ec) {
            auto* dir = static_cast<Direction*>(self);
            dir->relay->completed(dir->d, ec);
        }

        Relaying* relay;
        int d;
        ReactorRead reading;
        std::shared_ptr<Relaying> pending;           // the relay, while a read is under way
        std::unique_ptr<BufferPool::Buffer> buffer;  // borrowed while bytes are under way
        std::size_t filled = 0;                      // bytes the last read brought
        error_code error;                            // its end or failure, alone or behind bytes
        bool attempted = false;                      // the read ran since its Start
        bool ended = false;                          // its source ended or failed
    };

    void read(int d) {
        Direction& dir = directions_[d];
        dir.pending = shared_from_this();
        dir.attempted = false;
        dir.reading.Start(sockets_[d]);
    }

    // The reactor's attempt, made here and settled at once; nothing there, it waits as read does.
    void readNow(int d) {
        const ReactorRead::Outcome outcome = attempt(d);
        if (outcome != ReactorRead::Outcome::Done) ReadOutsideReactor(sockets_[d]);
        if (outcome == ReactorRead::Outcome::Again) return read(d);
        settle(d);
    }

    // From within the reactor: what sockets_[d] holds now. A buffer is taken for the read and
    // kept only when bytes came, until they are written.
    ReactorRead::Outcome attempt(int d) {
        Direction& dir = directions_[d];
        if (!dir.buffer) dir.buffer = BufferPool::ThisThread().Take();
        ReactorRead::Outcome outcome =
            ReadWhatIsThere(sockets_[d], asio::buffer(dir.buffer->data(), dir.buffer->size()),
                            dir.filled, dir.error);
        if (outcome == ReactorRead::Outcome::Done && dir.filled > 0) outcome = readBehind(dir);
        dir.attempted = outcome != ReactorRead::Outcome::Again;
        if (dir.filled == 0) giveBack(dir);
        return outcome;
    }

    // Bytes came and the socket may hold more: a second read now into the rest of the buffer.
    // An end found there (a response followed by the server's close, mostly) is passed on
    // right behind the bytes, before the other side has read them and closed first, which
    // would leave it the TIME_WAIT among its own ports; and an empty socket is known empty.
    ReactorRead::Outcome readBehind(Direction& dir) {
        const std::size_t room = dir.buffer->size() - dir.filled;
        if (room == 0) return ReactorRead::Outcome::Done;
        std::size_t more = 0;
        const ReactorRead::Outcome outcome = ReadWhatIsThere(
            sockets_[dir.d], asio::buffer(dir.buffer->data() + dir.filled, room), more, dir.error);
        dir.filled += more;
        return outcome == ReactorRead::Outcome::Again ? ReactorRead::Outcome::DoneAndEmpty
                                                      : outcome;
    }

    void completed(int d, const error_code& ec) {
        Direction& dir = directions_[d];
        const std::shared_ptr<Relaying> self = std::move(dir.pending);
        if (ec == asio::error::shut_down) return;  // the context goes: nothing to end
        if (ec || !dir.attempted) {
            giveBack(dir);
            return fail(d);
        }
        settle(d);
    }

    // After an attempt that read bytes, the end or an error; bytes go first.
    void settle(int d) {
        const Direction& dir = directions_[d];
        if (dir.filled > 0) return write(d);
        sourceEnded(d);
    }

    // The source's end or failure, once what came before it is written.
    void sourceEnded(int d) {
        if (directions_[d].error == asio::error::eof) return end(d);
        fail(d);
    }

    // Writes what was read before reading again (back-pressure), at once when the socket takes
    // it all, so an end read behind the bytes follows them without a turn in the worker's
    // queue. A socket that came without TCP_NODELAY gets it before its second write: the first
    // leaves at once either way.
    void write(int d) {
        const int to = 1 - d;
        if (written_[to] && !noDelay_[to]) {
            error_code ignored;
            sockets_[to].set_option(tcp::no_delay(true), ignored);
            noDelay_[to] = true;
        }
        written_[to] = true;
        Direction& dir = directions_[d];
        ssize_t sent;
        do {
            sent = ::send(sockets_[to].native_handle(), dir.buffer->data(), dir.filled,
                          MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return written(d, error_code(errno, boost::system::system_category()));
        }
        const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
        if (done == dir.filled) return written(d, {});
        asio::async_write(sockets_[to], asio::buffer(dir.buffer->data() + done, dir.filled - done),
                          [self = shared_from_this(), d](const error_code& ec, std::size_t) {
                              self->written(d, ec);
                          });
    }

    // The buffer goes back before the next read, which may wait for an edge without an
    // attempt; an attempt takes one again (the same one, from the worker's pool).
    void written(int d, const error_code& ec) {
        Direction& dir = directions_[d];
        giveBack(dir);
        if (ec) return fail(d);
        if (dir.error) return sourceEnded(d);
        read(d);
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

    // A failed direction ends the relay: closing both ends the other direction's read or
    // write too.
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

    static void giveBack(Direction& dir) {
        if (dir.buffer) BufferPool::ThisThread().Give(std::move(dir.buffer));
    }

    std::array<tcp::socket, 2> sockets_;
    std::array<Direction, 2> directions_;
    std::array<bool, 2> noDelay_;
    std::array<bool, 2> written_{};
    asio::any_completion_handler<void()> done_;
};

}  // namespace

void StartRelay(tcp::socket a, tcp::socket b, bool bNoDelay,
                asio::any_completion_handler<void()> done) {
    std::make_shared<Relaying>(std::move(a), std::move(b), bNoDelay, std::move(done))->Start();
}

asio::awaitable<void> Relay(tcp::socket& a, tcp::socket& b) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&a, &b](auto handler) {
            StartRelay(std::move(a), std::move(b), false, std::move(handler));
        },
        asio::use_awaitable);
}

}  // namespace quorvane::net
