#pragma once
// The cap on descriptors the health checker holds at once (probes in flight and alert
// requests), so that a mass stall of backends can never take the descriptors that traffic
// and the API need. Past the cap a probe waits for a slot, first come first served. Used
// on one thread only: the health checker's I/O thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace quorvane::engine {

class ProbeSlots {
  public:
    // A held slot, given back when the lease ends.
    class Lease {
      public:
        explicit Lease(ProbeSlots* slots) : slots_(slots) {}
        Lease(Lease&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (slots_) slots_->release();
        }

      private:
        ProbeSlots* slots_;
    };

    ProbeSlots(boost::asio::io_context& io, std::size_t capacity);  // 0 is taken as 1

    boost::asio::awaitable<Lease> Acquire();
    std::size_t Capacity() const { return capacity_; }

  private:
    void release();

    boost::asio::io_context& io_;
    std::size_t capacity_;
    std::size_t inUse_ = 0;
    std::deque<boost::asio::steady_timer*> waiters_;  // woken in order, each handed a slot
};

// A quarter of `descriptorLimit`, at least 16: traffic and the API keep three quarters of
// the process's descriptors whatever the backends do.
std::size_t ProbeSlotsFor(uint64_t descriptorLimit);
// ProbeSlotsFor the process's soft RLIMIT_NOFILE (no limit: 1 << 20 descriptors).
std::size_t ProbeSlotsForProcess();

}  // namespace quorvane::engine
