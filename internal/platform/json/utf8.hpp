#pragma once
// UTF-8 checks shared by the reader and the writer: invalid bytes count one at a time, each
// standing for U+FFFD, so any byte string has one well-defined text.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::json {

// Length (1..4) of the well-formed sequence at the start of s, or 0 when its first byte starts
// none: a stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF or a cut
// sequence. s must not be empty.
size_t Utf8SequenceLength(std::string_view s);

bool IsValidUtf8(std::string_view s);

// s with every invalid byte replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s);

}  // namespace quorvane::json
