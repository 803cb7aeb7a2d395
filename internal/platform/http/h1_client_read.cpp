#include "internal/platform/http/h1_client_read.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>

namespace quorvane::http::h1 {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

BackendRead::BackendRead() : read_(this, &BackendRead::attempt, &BackendRead::ended) {}

std::shared_ptr<BackendRead> BackendRead::For(asio::ip::tcp::socket& socket) {
    std::shared_ptr<BackendRead> read(new BackendRead);
    read->self_ = read;
    read->socket_ = &socket;
    // Without it every read that drains the socket leaves the reactor believing that the next
    // one might find something, and that one is tried before the answer can be there.
    const int on = 1;
    ::setsockopt(socket.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on);
    return read;
}

void BackendRead::Attach(asio::ip::tcp::socket& socket, ResponseBuffer& into) {
    socket_ = &socket;
    into_ = &into;
    closed_ = nullptr;
}

void BackendRead::Watch(asio::ip::tcp::socket& socket, void (*closed)(void*), void* owner) {
    socket_ = &socket;
    into_ = nullptr;
    closed_ = closed;
    owner_ = owner;
    if (!pending_) start();
}

void BackendRead::start() {
    pending_ = self_.lock();
    found_ = {};
    finished_ = false;
    read_.Start(*socket_);
}

Task<std::tuple<error_code>> BackendRead::Read() {
    return asio::async_initiate<decltype(kTuple), void(error_code)>(
        [this](auto handler) {
            if (done_) {
                finished_ = false;
                asio::post(socket_->get_executor(),
                           [handler = std::move(handler),
                            found = *std::exchange(done_, std::nullopt)]() mutable {
                               std::move(handler)(found);
                           });
                return;
            }
            if (!pending_) start();
            waiter_.emplace(std::move(handler));
            // The type-erased handler has taken the waiter's slot for a state of its own, and
            // passes cancellation on through that.
            slot_ = waiter_->get_cancellation_slot();
            if (slot_.is_connected()) {
                slot_.assign([this](asio::cancellation_type) {
                    error_code ignored;
                    socket_->cancel(ignored);
                });
            }
        },
        kTuple);
}

net::ReactorRead::Outcome BackendRead::attempt(void* self) {
    auto* r = static_cast<BackendRead*>(self);
    std::size_t filled = 0;
    net::ReactorRead::Outcome outcome;
    if (r->into_ != nullptr) {
        auto& buffer = *r->into_;
        outcome = net::ReadWhatIsThere(
            *r->socket_, buffer.prepare(boost::beast::read_size(buffer, kMaxHeadReadBytes)), filled,
            r->found_);
        buffer.commit(filled);
    } else {
        // Parked: anything at all ends the connection's use, bytes as much as the end.
        char unasked;
        outcome = net::ReadWhatIsThere(*r->socket_, asio::buffer(&unasked, 1), filled, r->found_);
        if (filled > 0) r->found_ = asio::error::eof;
    }
    if (outcome != net::ReactorRead::Outcome::Again) r->finished_ = true;
    return outcome;
}

void BackendRead::ended(void* self, const error_code& ec) {
    auto* r = static_cast<BackendRead*>(self);
    const std::shared_ptr<BackendRead> keep = std::move(r->pending_);
    if (ec == asio::error::shut_down) {
        // The context is being destroyed: a waiting coroutine goes with it, unresumed.
        r->waiter_.reset();
        return;
    }
    const error_code result = ec ? ec : r->found_;
    if (r->waiter_) {
        r->finished_ = false;
        r->slot_.clear();
        auto waiter = std::move(*r->waiter_);
        r->waiter_.reset();
        std::move(waiter)(result);
        return;
    }
    if (r->closed_ != nullptr) {
        r->finished_ = false;
        std::exchange(r->closed_, nullptr)(r->owner_);
        return;
    }
    r->done_ = result;
}

}  // namespace quorvane::http::h1
