#pragma once
// Copy buffers of the worker thread: a relay pump, a response body copy or a request body
// writer borrows one only while it moves bytes, so idle connections and short requests hold
// none and no buffer is allocated per request. Buffers given back beyond a bound are freed.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace quorvane::net {

inline constexpr std::size_t kCopyBufferBytes = 32 * 1024;

class BufferPool {
  public:
    using Buffer = std::array<std::byte, kCopyBufferBytes>;

    // The pool of the calling thread.
    static BufferPool& ThisThread();

    std::unique_ptr<Buffer> Take();
    void Give(std::unique_ptr<Buffer> buffer);

  private:
    std::vector<std::unique_ptr<Buffer>> free_;
};

// A buffer of this thread's pool for one scope; given back on the thread that took it.
class BorrowedBuffer {
  public:
    BorrowedBuffer() : buffer_(BufferPool::ThisThread().Take()) {}
    ~BorrowedBuffer() {
        if (buffer_) BufferPool::ThisThread().Give(std::move(buffer_));
    }
    BorrowedBuffer(const BorrowedBuffer&) = delete;
    BorrowedBuffer& operator=(const BorrowedBuffer&) = delete;

    template <class T = std::byte>
    std::span<T> Bytes() {
        return {reinterpret_cast<T*>(buffer_->data()), buffer_->size()};
    }

  private:
    std::unique_ptr<BufferPool::Buffer> buffer_;
};

}  // namespace quorvane::net
