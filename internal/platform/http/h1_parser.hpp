#pragma once
// HTTP/1.x request and response parsers that keep fields in our own header list (no
// per-field size cap below the head limit, nothing thrown for a large field) and copy body
// bytes straight into the reader's buffer.

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <ostream>  // boost/core/detail/string_view.hpp needs it first
#include <span>
#include <string>

#include "internal/platform/http/headers.hpp"

namespace quorvane::http {

template <bool isRequest>
class MessageParser final : public boost::beast::http::basic_parser<isRequest> {
  public:
    // The request line (requests only).
    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    // The status line (responses only).
    int status() const { return status_; }
    const std::string& reason() const { return reason_; }

    unsigned version() const { return version_; }
    // Feeds what `buffer` holds, taking what was used, until the head is done: no error then,
    // need_more when the buffer ran out first, else the parse error.
    template <class DynamicBuffer>
    boost::beast::error_code PutBufferedHead(DynamicBuffer& buffer) {
        while (buffer.size() > 0) {
            boost::beast::error_code ec;
            const std::size_t used = this->put(buffer.data(), ec);
            buffer.consume(used);
            if (ec) return ec;
            if (this->is_header_done()) return {};
            if (used == 0) break;
        }
        return boost::beast::http::error::need_more;
    }
    // Fields of the head, in order; trailer fields of a chunked body go to trailers().
    const Headers& fields() const { return fields_; }
    Headers TakeFields() { return std::move(fields_); }
    const Headers& trailers() const { return trailers_; }

    // Where the next body bytes go; BodyProduced() tells how many arrived there.
    void SetBodyBuffer(std::span<std::uint8_t> buf) {
        dest_ = buf;
        produced_ = 0;
    }
    std::size_t BodyProduced() const { return produced_; }

  private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                         int version, error_code&) override;
    void on_response_impl(int status, string_view reason, int version, error_code&) override;
    void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                       error_code&) override;
    void on_header_impl(error_code&) override { headDone_ = true; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
        return on_body_impl(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::string method_;
    std::string target_;
    int status_ = 0;
    std::string reason_;
    unsigned version_ = 11;
    Headers fields_;
    Headers trailers_;
    bool headDone_ = false;
    std::span<std::uint8_t> dest_;
    std::size_t produced_ = 0;
};

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

extern template class MessageParser<true>;
extern template class MessageParser<false>;

}  // namespace quorvane::http
