#pragma once
// Reading request bodies: exactly one JSON value, then nothing more is looked at.

#include <boost/json/value.hpp>
#include <string_view>

#include "internal/platform/result.hpp"

namespace quorvane::json {

// Nesting of arrays and objects that a body may have.
inline constexpr size_t kMaxDepth = 1000;

// Parses the first JSON value of body and ignores whatever follows it. An empty body or malformed
// text is an error that says what is wrong and where. Invalid UTF-8 in strings and keys is
// replaced by U+FFFD, so every string of the result is valid UTF-8.
Result<boost::json::value> ParseFirst(std::string_view body);

}  // namespace quorvane::json
