#include "internal/platform/net/worker_pool.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace quorvane::net {
namespace {

// Runs the first half of a context's destruction, which destroys the work it has left.
struct ContextShutdown : boost::asio::io_context {
    static void Run(boost::asio::io_context& context) {
        void (boost::asio::execution_context::*const shutdown)() = &ContextShutdown::shutdown;
        (context.*shutdown)();
    }
};

}  // namespace

std::size_t WorkerPool::WorkersFromEnvironment() {
    if (const char* text = std::getenv("QUORVANE_WORKERS")) {
        const std::string_view value(text);
        std::size_t workers = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), workers);
        if (ec == std::errc() && end == value.data() + value.size() && workers > 0) return workers;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

WorkerPool& WorkerPool::Default() {
    static WorkerPool pool(WorkersFromEnvironment());
    return pool;
}

WorkerPool::WorkerPool(std::size_t threads) {
    if (threads == 0) threads = 1;
    contexts_.reserve(threads);
    guards_.reserve(threads);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        // Hint 1: each context is run by exactly one thread.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
    for (auto& context : contexts_) {
        threads_.emplace_back([ctx = context.get()] { ctx->run(); });
    }
}

WorkerPool::~WorkerPool() {
    for (auto& guard : guards_) guard.reset();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
    // Work left on one context may hold objects of another (a server's timers on every
    // worker), so every context lets go of its work before any context is freed.
    for (auto& context : contexts_) ContextShutdown::Run(*context);
}

boost::asio::io_context& WorkerPool::Next() {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    return *contexts_[i % contexts_.size()];
}

}  // namespace quorvane::net
