/*
 * Checks and repairs UTF-8 by repeatedly measuring the sequence at the front of a view and cutting
 * it off. A length of 0 marks a bad front byte: validation stops there, while replacement swaps
 * that one byte for U+FFFD and goes on.
 */
#include "internal/platform/json/utf8.hpp"

namespace quorvane::json {
namespace {

bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

}  // namespace

size_t Utf8SequenceLength(std::string_view s) {
    // Requires a non-empty view.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    size_t len = 0;
    // Bounds of the second byte rule out overlong forms, surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // With this bound E0 80 80 is refused as overlong; the one for ED refuses ED A0 80, which
        // would be U+D800.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Guards the reads below; a sequence cut off by the end counts as invalid.
    if (s.size() < len) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 < lo || b1 > hi) return 0;
    for (size_t i = 2; i < len; ++i) {
        if (!IsContinuation(static_cast<unsigned char>(s[i]))) return 0;
    }
    return len;
}

bool IsValidUtf8(std::string_view s) {
    while (!s.empty()) {
        const size_t n = Utf8SequenceLength(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

std::string ReplaceInvalidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    while (!s.empty()) {
        const size_t n = Utf8SequenceLength(s);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            // A cut-off E2 82 therefore yields two replacement characters.
            s.remove_prefix(1);
        } else {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
        }
    }
    return out;
}

}  // namespace quorvane::json
