/*
 * Stores what the Beast parser reports while it reads a message. The start line and fields are
 * copied into members, while body bytes go to the buffer last given to SetBodyBuffer; without room
 * there, parsing stops with need_buffer.
 */
#include "internal/platform/http/h1_parser.hpp"

#include <algorithm>
#include <cstring>

namespace quorvane::http {

template <bool isRequest>
void MessageParser<isRequest>::on_request_impl(boost::beast::http::verb, string_view method,
                                               string_view target, int version, error_code&) {
    // Copied, because the views can point into input that PutBufferedHead consumes right after the
    // parse step.
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
}

template <bool isRequest>
void MessageParser<isRequest>::on_response_impl(int status, string_view reason, int version,
                                                error_code&) {
    status_ = status;
    reason_.assign(reason.data(), reason.size());
    version_ = static_cast<unsigned>(version);
}

template <bool isRequest>
void MessageParser<isRequest>::on_field_impl(boost::beast::http::field, string_view name,
                                             string_view value, error_code&) {
    (headDone_ ? trailers_ : fields_)
        .Add(std::string_view(name.data(), name.size()),
             std::string_view(value.data(), value.size()));
}

// Takes what fits into the reader's buffer; the parser keeps the rest for the next call.
template <bool isRequest>
std::size_t MessageParser<isRequest>::on_body_impl(string_view body, error_code& ec) {
    const std::size_t room = dest_.size() - produced_;
    const std::size_t n = std::min(room, body.size());
    if (n > 0) std::memcpy(dest_.data() + produced_, body.data(), n);
    produced_ += n;
    // With 100 bytes of room and 150 offered, 100 are copied and reported as used, and need_buffer
    // asks for a new buffer for the other 50.
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
}

// The header declares both instantiations extern, so other files link against the member code
// generated here.
template class MessageParser<true>;
template class MessageParser<false>;

}  // namespace quorvane::http
