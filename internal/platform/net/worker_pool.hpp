#pragma once
// The traffic threads: QUORVANE_WORKERS threads (default: the core count), each running
// its own io_context. A connection lives on one context for its whole life, so its
// coroutines never race each other and need no locks.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace quorvane::net {

class WorkerPool {
  public:
    // The process-wide pool, started on first use with WorkersFromEnvironment() threads.
    static WorkerPool& Default();
    // QUORVANE_WORKERS when it is a positive integer, else the core count (at least 1).
    static std::size_t WorkersFromEnvironment();

    explicit WorkerPool(std::size_t threads);  // 0 is taken as 1
    ~WorkerPool();                             // stops the contexts and joins the threads
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Round-robin choice of the context for the next accepted connection; thread-safe.
    boost::asio::io_context& Next();
    boost::asio::io_context& At(std::size_t i) { return *contexts_[i]; }
    std::size_t Size() const { return contexts_.size(); }

  private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<WorkGuard> guards_;  // keep each run() going while idle
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_ = 0;
};

}  // namespace quorvane::net
