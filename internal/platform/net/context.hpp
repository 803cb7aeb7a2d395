#pragma once
// Cancellation context: the stop signal of one running load balancer instance.
// Cancel() runs every registered callback once (on the cancelling thread); a callback
// registered after cancellation runs at once. Callbacks post their real work (closing
// an acceptor, shutting a server down) to the context that owns the object.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvane::net {

class Context {
  public:
    static std::shared_ptr<Context> Make() { return std::make_shared<Context>(); }

    // Idempotent: only the first call runs the callbacks.
    void Cancel();
    bool Cancelled() const;
    // Blocks the calling thread (a start thread, never a worker) until Cancel.
    void Wait() const;
    // Returns an id usable with Forget(), so a finished owner can drop its callback.
    // After cancellation the callback runs before OnCancel returns and the id is 0.
    uint64_t OnCancel(std::function<void()> callback);
    void Forget(uint64_t id);

  private:
    mutable std::mutex mu_;  // start/stop only, never on the traffic path
    mutable std::condition_variable cancelledCv_;
    bool cancelled_ = false;
    uint64_t nextId_ = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
};

}  // namespace quorvane::net
