/*
 * Judges body framing and turns what it cannot handle into an error. A request head passes three
 * steps in order, the parse outcome, the transfer coding and the filling of the request, and the
 * first to object decides the answer. A response's coding list is reduced to none or gzip.
 */
#include "internal/platform/http/h1_framing.hpp"

#include <boost/beast/http/error.hpp>

#include "internal/platform/http/h1_target.hpp"

namespace quorvane::http {
namespace {

namespace bh = boost::beast::http;

// Only "chunked", applied once and last, tells where the body ends; any other coding is one
// this proxy cannot undo, so it cannot pass the body on as what it is.
std::optional<Refusal> JudgeTransferEncoding(const RequestParser& parser) {
    const Headers& fields = parser.fields();
    if (!fields.Has("Transfer-Encoding")) return std::nullopt;
    if (parser.version() < 11) return Refusal{400, "Transfer-Encoding in an HTTP/1.0 request"};
    if (fields.Has("Content-Length")) {
        return Refusal{400, "both Transfer-Encoding and Content-Length"};
    }
    const auto codings = fields.Elements("Transfer-Encoding");
    // Order matters: "chunked, gzip" is refused here with 400, while "gzip, chunked" gets as far
    // as the 501 below, which names gzip.
    if (codings.empty() || !EqualsIgnoreCase(codings.back(), "chunked")) {
        return Refusal{400, "Transfer-Encoding does not end in chunked"};
    }
    // The list has at least one element here; the last, already known to be chunked, is left out.
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (EqualsIgnoreCase(codings[i], "chunked")) {
            return Refusal{400, "chunked applied more than once"};
        }
    }
    if (codings.size() > 1) {
        return Refusal{501, "transfer coding " + std::string(codings.front())};
    }
    // The parser frames the body by its own reading of the field; both must agree.
    if (!parser.chunked()) return Refusal{400, "bad Transfer-Encoding"};
    return std::nullopt;
}

}  // namespace

std::optional<Refusal> AdmitRequestHead(const boost::beast::error_code& ec, RequestParser& parser,
                                        Request& request) {
    if (ec == bh::error::header_limit || ec == bh::error::buffer_overflow) {
        return Refusal{431, ""};
    }
    if (ec) return Refusal{400, ec.message()};
    // Has to come before TakeFields, which moves out the list this check reads.
    if (auto refusal = JudgeTransferEncoding(parser)) return refusal;
    // A refusal here can leave the request partly filled, since method and headers are set before
    // the host is checked.
    if (auto problem = FillRequestHead(request, parser.method(), parser.target(),
                                       parser.TakeFields(), parser.version())) {
        return Refusal{400, std::move(*problem)};
    }
    return std::nullopt;
}

Result<ResponseCoding> ResponseTransferCoding(const Headers& fields) {
    auto codings = fields.Elements("Transfer-Encoding");
    // Only one final chunked is dropped, so "gzip, chunked" yields Gzip but "chunked, chunked"
    // fails in the loop.
    if (!codings.empty() && EqualsIgnoreCase(codings.back(), "chunked")) codings.pop_back();
    ResponseCoding coding = ResponseCoding::None;
    for (std::string_view c : codings) {
        if (EqualsIgnoreCase(c, "identity")) continue;
        const bool gzip = EqualsIgnoreCase(c, "gzip") || EqualsIgnoreCase(c, "x-gzip");
        if (!gzip || coding == ResponseCoding::Gzip) {
            return Error{"unsupported Transfer-Encoding \"" + fields.Joined("Transfer-Encoding") +
                         "\""};
        }
        coding = ResponseCoding::Gzip;
    }
    return coding;
}

}  // namespace quorvane::http
