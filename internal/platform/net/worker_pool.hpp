#pragma once
// The traffic threads: QUORVANE_WORKERS threads (default: the core count), each running
// its own io_context. A connection lives on one context for its whole life.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace quorvane::net {

class WorkerPool {
public:
    // The process-wide pool, started on first use.
    static WorkerPool& Default();

    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();  // stops the contexts and joins the threads
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Round-robin choice of the context for the next accepted connection.
    boost::asio::io_context& Next();
    boost::asio::io_context& At(std::size_t i) { return *contexts_[i]; }
    std::size_t Size() const { return contexts_.size(); }

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;  // atomic in the implementation's use
};

}  // namespace quorvane::net
