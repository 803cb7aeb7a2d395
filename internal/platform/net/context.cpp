/*
 * Implements a one-way switch from running to cancelled, where one mutex guards both the flag and
 * the callback list. Each callback is therefore either stored before Cancel takes the list or run
 * by OnCancel itself, never lost between the two.
 */
#include "internal/platform/net/context.hpp"

#include <algorithm>

namespace quorvane::net {

void Context::Cancel() {
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
    {
        std::lock_guard lock(mu_);
        if (cancelled_) return;
        cancelled_ = true;
        callbacks.swap(callbacks_);
    }
    cancelledCv_.notify_all();
    // Outside the lock: a callback may call Forget or OnCancel.
    for (auto& [id, callback] : callbacks) callback();
}

bool Context::Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
}

void Context::Wait() const {
    std::unique_lock lock(mu_);
    cancelledCv_.wait(lock, [this] { return cancelled_; });
}

uint64_t Context::OnCancel(std::function<void()> callback) {
    {
        std::lock_guard lock(mu_);
        if (!cancelled_) {
            const uint64_t id = nextId_++;
            callbacks_.emplace_back(id, std::move(callback));
            return id;
        }
    }
    callback();
    return 0;
}

// A callback that Cancel has already taken can still run after this returns. Id 0 matches nothing,
// as ids start at 1.
void Context::Forget(uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace quorvane::net
