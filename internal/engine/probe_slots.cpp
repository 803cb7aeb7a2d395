/*
 * Rations slots among coroutines and parks the surplus on timers. Acquire returns a Lease whose
 * destructor calls release, and release either lowers the count or passes the slot to the longest
 * waiter.
 */
#include "internal/engine/probe_slots.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::engine {

namespace asio = boost::asio;

ProbeSlots::ProbeSlots(asio::io_context& io, std::size_t capacity)
    : io_(io), capacity_(std::max<std::size_t>(capacity, 1)) {}

asio::awaitable<ProbeSlots::Lease> ProbeSlots::Acquire() {
    if (inUse_ < capacity_) {
        ++inUse_;
        co_return Lease(this);
    }
    // This timer never expires by itself, so the wait lasts until it is cancelled; as_tuple
    // delivers the cancellation as a value, where it would otherwise throw.
    asio::steady_timer wake(io_, asio::steady_timer::time_point::max());
    waiters_.push_back(&wake);
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));  // cancelled by release
    co_return Lease(this);
}

void ProbeSlots::release() {
    if (waiters_.empty()) {
        --inUse_;
        return;
    }
    // inUse_ stays unchanged on a handover, so an Acquire that runs before the waiter resumes
    // cannot take the slot.
    asio::steady_timer* next = waiters_.front();  // takes the slot over as it is
    waiters_.pop_front();
    next->cancel();
}

// A limit of 1024 gives 256 slots; a limit of 40 gives 16, not 10.
std::size_t ProbeSlotsFor(uint64_t descriptorLimit) {
    return static_cast<std::size_t>(std::max<uint64_t>(descriptorLimit / 4, 16));
}

std::size_t ProbeSlotsForProcess() {
    constexpr uint64_t kUnlimited = 1 << 20;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return ProbeSlotsFor(kUnlimited);
    }
    return ProbeSlotsFor(limit.rlim_cur);
}

}  // namespace quorvane::engine
