#pragma once
// Bytes taken from the front, appended at the back; storage reused.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane::http {

class ByteQueue {
  public:
    std::size_t size() const { return data_.size() - head_; }
    const std::uint8_t* front() const { return data_.data() + head_; }
    void Append(const std::uint8_t* p, std::size_t n);
    void Consume(std::size_t n);

  private:
    std::vector<std::uint8_t> data_;
    std::size_t head_ = 0;
};

}  // namespace quorvane::http
