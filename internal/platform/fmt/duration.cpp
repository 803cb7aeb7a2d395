#include "internal/platform/fmt/duration.hpp"

#include <cstdint>
#include <string_view>

namespace quorvane::fmt {
namespace {

// The text is built from the right end of a fixed buffer, the way digits come out of division.
class BackwardBuffer {
  public:
    void Put(char c) { buf_[--pos_] = c; }
    void Put(std::string_view s) {
        for (size_t i = s.size(); i > 0; --i) Put(s[i - 1]);
    }
    void PutInt(uint64_t v) {
        do {
            Put(static_cast<char>('0' + v % 10));
            v /= 10;
        } while (v != 0);
    }
    // Writes the lowest `digits` decimal places of v as a fraction, trailing zeros and a bare
    // point dropped, and returns the integer part.
    uint64_t PutFraction(uint64_t v, int digits) {
        bool printed = false;
        for (int i = 0; i < digits; ++i) {
            const char digit = static_cast<char>('0' + v % 10);
            printed = printed || digit != '0';
            if (printed) Put(digit);
            v /= 10;
        }
        if (printed) Put('.');
        return v;
    }
    std::string Text() const { return std::string(buf_ + pos_, sizeof buf_ - pos_); }

  private:
    char buf_[40];
    size_t pos_ = sizeof buf_;
};

constexpr uint64_t kMicrosecond = 1000;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;

void PutBelowSecond(BackwardBuffer& out, uint64_t u) {
    out.Put('s');
    int digits = 0;
    if (u < kMicrosecond) {
        out.Put('n');
    } else if (u < kMillisecond) {
        out.Put("\u00b5");
        digits = 3;
    } else {
        out.Put('m');
        digits = 6;
    }
    out.PutInt(out.PutFraction(u, digits));
}

void PutFromSecond(BackwardBuffer& out, uint64_t u) {
    out.Put('s');
    u = out.PutFraction(u, 9);
    out.PutInt(u % 60);
    u /= 60;
    if (u == 0) return;
    out.Put('m');
    out.PutInt(u % 60);
    u /= 60;
    if (u == 0) return;
    out.Put('h');
    out.PutInt(u);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
    const int64_t n = d.count();
    if (n == 0) return "0s";
    // Negate in unsigned arithmetic so the most negative value has a magnitude too.
    const uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    BackwardBuffer out;
    if (u < kSecond) {
        PutBelowSecond(out, u);
    } else {
        PutFromSecond(out, u);
    }
    if (n < 0) out.Put('-');
    return out.Text();
}

}  // namespace quorvane::fmt
