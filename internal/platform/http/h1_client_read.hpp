#pragma once
// The reads of a plain backend connection that may be reused, run by the reactor at readiness
// (net::ReactorRead): the response head's, and while the connection is parked, the pool's
// watch for the backend closing it. The watch stays queued when the connection is taken and
// becomes the read of the next response, so between two responses nothing re-arms the
// descriptor and nothing reads before the answer can be there. The socket reports with every
// read whether that read emptied it (TCP_INQ), so the reactor knows not to try the next read
// before an edge.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>

#include "internal/platform/http/body.hpp"
#include "internal/platform/http/worker_blocks.hpp"
#include "internal/platform/net/nonblocking_socket.hpp"

namespace quorvane::http::h1 {

// Reads of a response are sized like the parser's own: the buffer's free room, at least 512,
// at most this.
inline constexpr std::size_t kMaxHeadReadBytes = 64u << 10;
// A response head (and a short body with it) fits the buffer's first size.
inline constexpr std::size_t kHeadReadBytes = 4u << 10;
// Bytes read from the backend ahead of the parser; the first size is kept by the worker.
using ResponseBuffer = boost::beast::basic_flat_buffer<WorkerBlocks<char, kHeadReadBytes>>;

class BackendRead {
  public:
    // For `socket`, whose reads from now on are this object's.
    static std::shared_ptr<BackendRead> For(boost::asio::ip::tcp::socket& socket);

    // The connection now lives in `socket` and carries an exchange whose bytes go to `into`;
    // from now on (and before the reactor's next turn after a Take) reads land there.
    void Attach(boost::asio::ip::tcp::socket& socket, ResponseBuffer& into);
    // Until the backend has sent something (appended to the attached buffer), ended the
    // connection or failed; a read still queued from the watch carries on. operation_aborted
    // when the awaiting coroutine is cancelled (which cancels every operation on the socket).
    Task<std::tuple<boost::system::error_code>> Read();

    // While parked in `socket`: `closed(owner)` runs once the backend sends anything or ends
    // the connection, unless Unwatch came first.
    void Watch(boost::asio::ip::tcp::socket& socket, void (*closed)(void*), void* owner);
    void Unwatch() { closed_ = nullptr; }
    // A read has met bytes, the end or a failure that nobody has taken yet: a parked
    // connection in this state is not worth taking.
    bool Finished() const { return finished_; }

    BackendRead(const BackendRead&) = delete;
    BackendRead& operator=(const BackendRead&) = delete;

  private:
    BackendRead();
    void start();
    static net::ReactorRead::Outcome attempt(void* self);
    static void ended(void* self, const boost::system::error_code& ec);

    net::ReactorRead read_;
    boost::asio::ip::tcp::socket* socket_ = nullptr;
    ResponseBuffer* into_ = nullptr;        // none while parked
    std::shared_ptr<BackendRead> pending_;  // itself, while the reactor holds the read
    std::weak_ptr<BackendRead> self_;
    boost::system::error_code found_;                // the end or failure a read met
    std::optional<boost::system::error_code> done_;  // a finished read nobody took yet
    bool finished_ = false;
    // Optional since the handler's own assignment recurses without end (Boost 1.81).
    std::optional<boost::asio::any_completion_handler<void(boost::system::error_code)>> waiter_;
    boost::asio::cancellation_slot slot_;
    void (*closed_)(void*) = nullptr;
    void* owner_ = nullptr;
};

}  // namespace quorvane::http::h1
