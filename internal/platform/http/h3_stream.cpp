/*
 * Queues response bytes in whole pieces, hands their addresses to nghttp3 and recycles them as
 * acknowledgements arrive, with `handed_` indexing into `pieces_` and so shifting down when the
 * front piece goes.
 */
#include "internal/platform/http/h3_stream.hpp"

#include <algorithm>

namespace quorvane::http {

void SendPieces::Append(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> piece;
    if (!spare_.empty()) {
        piece = std::move(spare_.back());
        spare_.pop_back();
    }
    piece.assign(data.begin(), data.end());
    pieces_.push_back(std::move(piece));
    buffered_ += data.size();
}

std::size_t SendPieces::Hand(nghttp3_vec* out, std::size_t max) {
    std::size_t n = 0;
    while (n < max && handed_ < pieces_.size()) {
        auto& piece = pieces_[handed_++];
        out[n++] = {piece.data(), piece.size()};
    }
    return n;
}

// With pieces of 5 and 3 bytes, acknowledging 6 drops the first and leaves `frontAcked_` at 1 in
// the second.
void SendPieces::Acknowledge(std::uint64_t n) {
    buffered_ -= std::min(n, buffered_);
    while (n > 0 && !pieces_.empty()) {
        const std::size_t left = pieces_.front().size() - frontAcked_;
        if (n < left) {
            frontAcked_ += n;
            return;
        }
        n -= left;
        frontAcked_ = 0;
        pieces_.front().clear();
        if (spare_.size() < 8) spare_.push_back(std::move(pieces_.front()));
        pieces_.pop_front();
        if (handed_ > 0) --handed_;
    }
}

}  // namespace quorvane::http
