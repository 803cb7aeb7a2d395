/*
 * Consuming only advances head_ until over half the storage is used up; then fewer bytes are moved
 * than were consumed.
 */
#include "internal/platform/http/byte_queue.hpp"

namespace quorvane::http {

void ByteQueue::Append(const std::uint8_t* p, std::size_t n) {
    if (head_ > 0 && head_ == data_.size()) {
        data_.clear();
        head_ = 0;
    }
    data_.insert(data_.end(), p, p + n);
}

// `n` must not exceed size().
void ByteQueue::Consume(std::size_t n) {
    head_ += n;
    if (head_ == data_.size()) {
        data_.clear();
        head_ = 0;
    } else if (head_ > data_.size() / 2) {
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

}  // namespace quorvane::http
