#pragma once
// Readable descriptions of malformed JSON, for the 400 replies that echo the decoder's words.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::json {

// Describes the first syntax error in the first JSON value of text and where it is, e.g.
// "invalid character 'x' looking for beginning of value at offset 3" or
// "unexpected end of JSON input". nullopt when the first value is well-formed; whatever follows
// it is not looked at. maxDepth bounds the nesting of arrays and objects.
std::optional<std::string> DescribeSyntaxError(std::string_view text, size_t maxDepth);

}  // namespace quorvane::json
