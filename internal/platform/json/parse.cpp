#include "internal/platform/json/parse.hpp"

#include <boost/json/stream_parser.hpp>

#include "internal/platform/json/syntax_error.hpp"
#include "internal/platform/json/utf8.hpp"

namespace quorvane::json {
namespace {

void ReplaceInvalidText(boost::json::value& v);

void ReplaceInvalidText(boost::json::object& obj) {
    bool keysValid = true;
    for (auto& member : obj) {
        keysValid = keysValid && IsValidUtf8(member.key());
        ReplaceInvalidText(member.value());
    }
    if (keysValid) return;
    // Keys cannot be changed in place; a replaced key that now equals an earlier one wins.
    boost::json::object fixed(obj.storage());
    for (auto& member : obj) {
        fixed[ReplaceInvalidUtf8(member.key())] = std::move(member.value());
    }
    obj = std::move(fixed);
}

void ReplaceInvalidText(boost::json::value& v) {
    if (auto* s = v.if_string()) {
        if (!IsValidUtf8(*s)) *s = ReplaceInvalidUtf8(*s);
    } else if (auto* a = v.if_array()) {
        for (auto& item : *a) ReplaceInvalidText(item);
    } else if (auto* o = v.if_object()) {
        ReplaceInvalidText(*o);
    }
}

}  // namespace

Result<boost::json::value> ParseFirst(std::string_view body) {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    options.allow_invalid_utf8 = true;  // replaced below, byte by byte
    boost::json::stream_parser parser({}, options);
    boost::system::error_code ec;
    parser.write_some(body.data(), body.size(), ec);
    // A number at the very end is complete only once the parser learns nothing follows.
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec) {
        auto described = DescribeSyntaxError(body, kMaxDepth);
        return Error{described ? std::move(*described) : "invalid JSON: " + ec.message()};
    }
    boost::json::value v = parser.release();
    ReplaceInvalidText(v);
    return v;
}

}  // namespace quorvane::json
