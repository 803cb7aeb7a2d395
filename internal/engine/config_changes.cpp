#include "internal/engine/config_changes.hpp"

#include <utility>

namespace quorvane::engine {

ConfigChanges::ConfigChanges(std::function<void()> reload)
    : reload_(std::move(reload)), thread_([this] { run(); }) {}

ConfigChanges::~ConfigChanges() {
    Close();
}

void ConfigChanges::Changed() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        due_ = true;
    }
    cv_.notify_all();
}

void ConfigChanges::Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_ || (!due_ && !running_); });
}

void ConfigChanges::Close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ConfigChanges::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return closed_ || due_; });
        if (closed_) return;
        // Changes from here on see a reload that may already have read the database, so
        // they make the next one due.
        due_ = false;
        running_ = true;
        lock.unlock();
        reload_();
        lock.lock();
        running_ = false;
        cv_.notify_all();
    }
}

}  // namespace quorvane::engine
