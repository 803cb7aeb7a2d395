/*
 * Recycles fixed-size buffers through a per-thread free list, which needs no lock because
 * ThisThread gives each thread its own pool.
 */
#include "internal/platform/net/buffer_pool.hpp"

namespace quorvane::net {
namespace {

constexpr std::size_t kPooledBuffersPerThread = 256;

}  // namespace

BufferPool& BufferPool::ThisThread() {
    thread_local BufferPool pool;
    return pool;
}

std::unique_ptr<BufferPool::Buffer> BufferPool::Take() {
    if (free_.empty()) return std::make_unique_for_overwrite<Buffer>();
    auto buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
}

void BufferPool::Give(std::unique_ptr<Buffer> buffer) {
    // A full list lets the parameter free the buffer, capping a thread's idle memory at 256 × 32
    // KiB = 8 MiB.
    if (free_.size() < kPooledBuffersPerThread) free_.push_back(std::move(buffer));
}

}  // namespace quorvane::net
