#pragma once
// Turns a parsed HTTP/1.x request head into the protocol-independent Request.

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <ostream>  // boost/core/detail/string_view.hpp needs it first
#include <string>
#include <string_view>

#include "internal/platform/http/message.hpp"

namespace quorvane::http {

// Fills method, target, host and headers. An absolute-form target ("http://h/p?q") gives
// host "h" and target "/p?q", overriding the Host field. Returns the reason to refuse the
// request with 400, or none.
std::optional<std::string> FillRequestHead(Request& request, std::string_view method,
                                           std::string_view target, const Headers& fields,
                                           unsigned version);

}  // namespace quorvane::http
