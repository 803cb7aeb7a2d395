#pragma once
// Whether an HTTP/1.x request head may be served, judged before anything of it goes on: a
// head the parser refused, and a body framing that could be read two ways (the way requests
// are smuggled past a proxy) are answered with an error and the connection closed.

#include <boost/beast/core/error.hpp>
#include <optional>
#include <string>

#include "internal/platform/http/h1_parser.hpp"
#include "internal/platform/http/message.hpp"

namespace quorvane::http {

struct Refusal {
    int status = 400;
    std::string detail;  // short text for the body, may be empty
};

// `ec` is the outcome of reading the head into `parser` (read errors of the socket itself are
// the caller's). When the request may be served, fills `request` from the head (see
// FillRequestHead) and returns none; otherwise returns what to answer.
std::optional<Refusal> AdmitRequestHead(const boost::beast::error_code& ec,
                                        const RequestParser& parser, Request& request);

}  // namespace quorvane::http
