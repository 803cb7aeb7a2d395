#pragma once
// One write at a time on a connection whose writers are several coroutines of one executor
// (an interim "100 Continue" from the body reader beside the response writer).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "internal/platform/http/body.hpp"

namespace quorvane::http {

class WriteGate {
  public:
    explicit WriteGate(const boost::asio::any_io_executor& executor)
        : wake_(executor, std::chrono::steady_clock::time_point::max()) {}

    // Holding the gate; releases it when destroyed.
    class Held {
      public:
        explicit Held(WriteGate& gate) : gate_(&gate) {}
        Held(Held&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() {
            if (gate_) gate_->release();
        }

      private:
        WriteGate* gate_;
    };

    Task<Held> Acquire() {
        while (busy_) {
            co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        busy_ = true;
        co_return Held(*this);
    }

  private:
    void release() {
        busy_ = false;
        wake_.cancel();  // every waiter re-checks; the first to run takes the gate
    }

    boost::asio::steady_timer wake_;
    bool busy_ = false;
};

}  // namespace quorvane::http
