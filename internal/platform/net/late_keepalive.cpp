#include "internal/platform/net/late_keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <memory>

namespace quorvane::net {

// The watched connections of one thread, oldest first, and the timer of the running sweep.
// The timer belongs to the pending wait, so an io_context destroyed with it pending takes it
// along; the next Watch then starts a new sweep.
class LateKeepAliveSweep {
  public:
    static LateKeepAliveSweep& ThisThread() {
        thread_local LateKeepAliveSweep sweep;
        return sweep;
    }

    // The thread ends: whatever is still watched (a connection of a stopped context, freed
    // later by another thread) is let go.
    ~LateKeepAliveSweep() {
        while (head_ != nullptr) {
            LateKeepAlive* w = head_;
            head_ = w->next_;
            w->prev_ = w->next_ = nullptr;
            w->owner_ = nullptr;
        }
    }

    void Add(LateKeepAlive& w) {
        w.prev_ = tail_;
        w.next_ = nullptr;
        (tail_ != nullptr ? tail_->next_ : head_) = &w;
        tail_ = &w;
        w.owner_ = this;
        if (timer_.expired()) arm(w.socket_->get_executor(), w.since_ + LateKeepAlive::kDelay);
    }

    void Remove(LateKeepAlive& w) {
        (w.prev_ != nullptr ? w.prev_->next_ : head_) = w.next_;
        (w.next_ != nullptr ? w.next_->prev_ : tail_) = w.prev_;
        w.prev_ = w.next_ = nullptr;
        w.owner_ = nullptr;
        // Nothing left to watch: the sweep ends now rather than keep its context busy.
        if (head_ == nullptr) {
            if (auto timer = timer_.lock()) timer->cancel();
        }
    }

  private:
    using Timer = boost::asio::steady_timer;

    void arm(const boost::asio::any_io_executor& ex, Timer::time_point at) {
        auto timer = std::make_shared<Timer>(ex, at);
        timer_ = timer;
        wait(std::move(timer));
    }

    void wait(std::shared_ptr<Timer> timer) {
        Timer& t = *timer;
        t.async_wait([this, timer = std::move(timer)](const boost::system::error_code&) mutable {
            run(std::move(timer));
        });
    }

    void run(std::shared_ptr<Timer> timer) {
        if (head_ == nullptr) return;  // cancelled: the timer goes with this handler
        const auto now = std::chrono::steady_clock::now();
        while (head_ != nullptr && head_->since_ + LateKeepAlive::kDelay <= now) {
            LateKeepAlive& old = *head_;
            Remove(old);
            LateKeepAlive::Enable(*old.socket_, old.period_);
        }
        if (head_ == nullptr) return;
        timer->expires_at(head_->since_ + LateKeepAlive::kDelay);
        wait(std::move(timer));
    }

    LateKeepAlive* head_ = nullptr;
    LateKeepAlive* tail_ = nullptr;
    std::weak_ptr<Timer> timer_;
};

void LateKeepAlive::Watch(boost::asio::ip::tcp::socket& socket, std::chrono::seconds period) {
    unlink();
    socket_ = &socket;
    period_ = period;
    since_ = std::chrono::steady_clock::now();
    LateKeepAliveSweep::ThisThread().Add(*this);
}

void LateKeepAlive::unlink() {
    if (owner_ != nullptr) owner_->Remove(*this);
}

bool LateKeepAlive::Enable(boost::asio::ip::tcp::socket& socket, std::chrono::seconds period) {
    const int fd = socket.native_handle();
    const int on = 1;
    const int secs = static_cast<int>(period.count());
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) == 0;
}

}  // namespace quorvane::net
