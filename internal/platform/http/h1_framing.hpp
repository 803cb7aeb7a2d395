#pragma once
// The body framing of HTTP/1.x messages. Whether a request head may be served, judged before
// anything of it goes on: a head the parser refused, and a body framing that could be read
// two ways (the way requests are smuggled past a proxy) are answered with an error and the
// connection closed. And what a backend's response body needs undone besides its chunking.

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
// FillRequestHead, which takes the parser's fields) and returns none; otherwise returns what
// to answer.
std::optional<Refusal> AdmitRequestHead(const boost::beast::error_code& ec, RequestParser& parser,
                                        Request& request);

// The transfer codings of a response body other than a final "chunked" (which the parser
// undoes): none ("identity" is none), or gzip, which the client undoes too. Any other coding,
// or more than one, cannot be undone here, and the body cannot be passed on as what it is:
// an error naming it.
enum class ResponseCoding { None, Gzip };
Result<ResponseCoding> ResponseTransferCoding(const Headers& fields);

}  // namespace quorvane::http
