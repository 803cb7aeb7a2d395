/*
 * Drives many libcurl transfers from one Asio thread. libcurl says through onSocket and onTimer
 * which sockets and deadline it wants watched; the waits hand each event back through act, which
 * then collects finished transfers and wakes the coroutines suspended in Perform. There are no
 * locks, so all of this state must stay on the context's thread.
 */
#include "internal/engine/curl_multi.hpp"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "internal/engine/curl_easy.hpp"

namespace quorvane::engine {

namespace asio = boost::asio;
using boost::system::error_code;

// Shared by the map and the queued wait handlers, so a handler that runs after removal still finds
// valid memory and sees `gone`.
struct CurlMulti::Watched {
    Watched(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd) {}
    asio::posix::stream_descriptor descriptor;  // released, never closed: curl owns the socket
    int what = 0;                               // CURL_POLL_IN, CURL_POLL_OUT or both
    bool waiting[2] = {false, false};           // a read or write wait is under way
    bool gone = false;                          // curl no longer reports on it
};

// Lives in Perform's coroutine frame and is found again through CURLOPT_PRIVATE. The timer never
// expires by itself; it serves as an event that cancel() raises.
struct CurlMulti::Transfer {
    explicit Transfer(asio::io_context& io) : done(io, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;  // cancelled when the transfer ends
    CURLcode result = CURLE_OK;
    bool finished = false;
};

CurlMulti::CurlMulti(asio::io_context& io) : io_(io), multi_(nullptr), timer_(io) {
    InitCurl();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlMulti::~CurlMulti() {
    // Must come before the loop, because it calls onSocket, which erases from sockets_.
    curl_multi_cleanup(multi_);  // reports the sockets of cached connections as removed
    for (auto& [fd, w] : sockets_) {
        w->gone = true;
        w->descriptor.release();
    }
}

asio::awaitable<CURLcode> CurlMulti::Perform(CURL* easy) {
    Transfer transfer(io_);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    // Adding the handle makes curl ask for a timeout through onTimer; that timer's act() is what
    // sets the transfer going.
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) co_return CURLE_FAILED_INIT;
    // The flag decides, not the wait's result, so a wake-up for another reason just waits again.
    while (!transfer.finished) {
        co_await transfer.done.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
    co_return transfer.result;
}

int CurlMulti::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* multi = static_cast<CurlMulti*>(self);
    if (what != CURL_POLL_REMOVE) {
        multi->watch(fd, what);
        return 0;
    }
    auto it = multi->sockets_.find(fd);
    if (it == multi->sockets_.end()) return 0;
    // Set before the release so that handlers already queued do nothing. The entry goes at once
    // because the system may give the same number to curl's next socket, which needs a new
    // Watched.
    it->second->gone = true;
    it->second->descriptor.release();  // ends its waits with operation_aborted
    multi->sockets_.erase(it);
    return 0;
}

int CurlMulti::onTimer(CURLM*, long timeoutMs, void* self) {
    auto* multi = static_cast<CurlMulti*>(self);
    if (timeoutMs < 0) {
        multi->timer_.cancel();
        return 0;
    }
    // Setting a new expiry cancels the earlier wait, so one deadline is pending at a time. Even 0
    // ms goes through the context, which keeps act() from running inside this curl callback.
    multi->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
    multi->timer_.async_wait([multi](error_code ec) {
        if (!ec) multi->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

void CurlMulti::watch(curl_socket_t fd, int what) {
    std::shared_ptr<Watched>& w = sockets_[fd];
    if (!w) w = std::make_shared<Watched>(io_, fd);
    w->what = what;
    if (what & CURL_POLL_IN) arm(w, 0);
    if (what & CURL_POLL_OUT) arm(w, 1);
}

void CurlMulti::arm(const std::shared_ptr<Watched>& w, int direction) {
    if (w->waiting[direction]) return;
    w->waiting[direction] = true;
    const int wanted = direction == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
    auto ready = [this, w, direction, wanted](error_code ec) {
        w->waiting[direction] = false;
        // curl may have dropped this direction since the wait was queued, so the current mask is
        // checked, not the one at arming.
        if (ec || w->gone || !(w->what & wanted)) return;
        act(w->descriptor.native_handle(), direction == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        // A wait reports once, so it is renewed while curl still wants it; act() may have removed
        // the socket or armed it already.
        if (!w->gone && (w->what & wanted)) arm(w, direction);
    };
    // Asio's reactor is edge-triggered and forgets readiness that no wait was queued for
    // (a reply that came in before curl asked to read), so the socket is asked first.
    pollfd p{w->descriptor.native_handle(), static_cast<short>(direction == 0 ? POLLIN : POLLOUT),
             0};
    if (::poll(&p, 1, 0) > 0) {
        // Posted rather than called: arm() can run inside curl's socket callback, where curl must
        // not be entered again.
        asio::post(io_, [ready] { ready({}); });
        return;
    }
    w->descriptor.async_wait(direction == 0 ? asio::posix::stream_descriptor::wait_read
                                            : asio::posix::stream_descriptor::wait_write,
                             ready);
}

void CurlMulti::act(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, flags, &running);
    // One socket event or timeout can end several transfers, so the message queue is emptied after
    // each action.
    finishDone();
}

void CurlMulti::finishDone() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        // Copied out first, since the message does not survive removing the handle.
        const CURLcode result = message->data.result;
        char* data = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
        curl_multi_remove_handle(multi_, easy);
        if (auto* transfer = reinterpret_cast<Transfer*>(data)) {
            transfer->result = result;
            transfer->finished = true;
            // Only queues the wake-up: Perform resumes after this handler returns, with its handle
            // already detached from the multi handle.
            transfer->done.cancel();
        }
    }
}

}  // namespace quorvane::engine
