#pragma once
// Cancellation context: the stop signal of one running load balancer instance.
// Cancel() runs every registered callback once (on the cancelling thread); a callback
// registered after cancellation runs at once. Callbacks post their real work (closing
// an acceptor, shutting a server down) to the context that owns the object.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvane::net {

class Context {
public:
    static std::shared_ptr<Context> Make() { return std::make_shared<Context>(); }

    void Cancel();
    bool Cancelled() const;
    // Returns an id usable with Forget(), so a finished owner can drop its callback.
    uint64_t OnCancel(std::function<void()> callback);
    void Forget(uint64_t id);

private:
    mutable std::mutex mu_;  // start/stop only, never on the traffic path
    bool cancelled_ = false;
    uint64_t nextId_ = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
};

}  // namespace quorvane::net
