#pragma once
// Turns a parsed HTTP/1.x request head into the protocol-independent Request.

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/message.hpp"

namespace quorvane::http {

// Fills method, target, host and headers (the fields but Host). An absolute-form target ("http://h/p?q") gives
// host "h" and target "/p?q"; a Host field beside it must name the same authority. Returns
// the reason to refuse the request with 400 (a missing, repeated or invalid Host, a target
// in none of the forms: "/path", "*" for OPTIONS, host:port for CONNECT, absolute), or none.
std::optional<std::string> FillRequestHead(Request& request, std::string_view method,
                                           std::string_view target, Headers fields,
                                           unsigned version);

}  // namespace quorvane::http
