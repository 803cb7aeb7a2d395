#include "internal/platform/fmt/duration.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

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

namespace {

// Nanoseconds in the unit at the front of `text`, which is taken off; 0 when there is none.
uint64_t TakeUnit(std::string_view& text) {
    static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
        {"ns", 1},         {"us", 1000},      {"\u00b5s", 1000},  // micro sign
        {"\u03bcs", 1000},                                        // Greek mu
        {"ms", 1000000},   {"s", 1000000000}, {"m", 60000000000}, {"h", 3600000000000},
    };
    for (const auto& [name, scale] : kUnits) {
        if (text.starts_with(name)) {  // "ms" is tried before "m"
            text.remove_prefix(name.size());
            return scale;
        }
    }
    return 0;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text == "0") return std::chrono::nanoseconds(0);
    if (text.empty()) return std::nullopt;
    constexpr uint64_t kMax = uint64_t{1} << 63;  // the magnitude of the most negative value
    uint64_t total = 0;
    while (!text.empty()) {
        uint64_t whole = 0;
        bool digits = false;
        while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
            if (whole > (kMax - 9) / 10) return std::nullopt;
            whole = whole * 10 + static_cast<uint64_t>(text.front() - '0');
            text.remove_prefix(1);
            digits = true;
        }
        // The fraction, to as many places as can still count in nanoseconds.
        uint64_t fraction = 0, fractionScale = 1;
        if (!text.empty() && text.front() == '.') {
            text.remove_prefix(1);
            while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
                if (fractionScale < 1000000000000000000) {
                    fraction = fraction * 10 + static_cast<uint64_t>(text.front() - '0');
                    fractionScale *= 10;
                }
                text.remove_prefix(1);
                digits = true;
            }
        }
        if (!digits) return std::nullopt;
        const uint64_t scale = TakeUnit(text);
        if (scale == 0) return std::nullopt;
        if (whole > kMax / scale) return std::nullopt;
        const uint64_t part =
            whole * scale +
            static_cast<uint64_t>(static_cast<long double>(fraction) * scale / fractionScale);
        if (part > kMax - total) return std::nullopt;
        total += part;
    }
    if (!negative && total == kMax) return std::nullopt;
    const int64_t signedTotal =
        negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
    return std::chrono::nanoseconds(signedTotal);
}

}  // namespace quorvane::fmt
