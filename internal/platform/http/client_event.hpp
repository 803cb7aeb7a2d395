#pragma once
// A one-shot signal between the coroutines of one backend exchange, all on one executor:
// Set wakes every waiter, now and later. An event may also fire by itself after a time limit
// (the wait for "100 Continue").

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "internal/platform/http/body.hpp"

namespace quorvane::http {

class ClientEvent {
  public:
    // The timer is made on the first wait: most exchanges have no request body, and neither
    // of their events is ever waited for.
    explicit ClientEvent(const boost::asio::any_io_executor& ex) : ex_(ex) {}

    // From now on the event also fires `limit` from now when nobody sets it.
    void FireAfter(std::chrono::steady_clock::duration limit) { timer().expires_after(limit); }

    void Set() {
        set_ = true;
        if (timer_) timer_->cancel();
    }
    bool IsSet() const { return set_; }

    // Returns once set, once the limit has passed, or when the waiter is cancelled.
    Task<void> Wait() {
        if (set_) co_return;
        co_await timer().async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

  private:
    boost::asio::steady_timer& timer() {
        if (!timer_) timer_.emplace(ex_, boost::asio::steady_timer::time_point::max());
        return *timer_;
    }

    boost::asio::any_io_executor ex_;
    std::optional<boost::asio::steady_timer> timer_;
    bool set_ = false;
};

// A repeatable wake-up for one waiting coroutine: the waiter checks its condition, then
// waits; Notify wakes it if it is waiting (single executor, so nothing is missed between).
class ClientSignal {
  public:
    explicit ClientSignal(const boost::asio::any_io_executor& ex) : timer_(ex) {}

    void Notify() { timer_.cancel(); }
    Task<void> Wait() {
        timer_.expires_at(boost::asio::steady_timer::time_point::max());
        co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

  private:
    boost::asio::steady_timer timer_;
};

}  // namespace quorvane::http
