/*
 * Builds the status line and the date text of a response head, keeping no state between calls.
 */
#include "internal/platform/http/h1_fields.hpp"

#include <boost/beast/http/status.hpp>
#include <ctime>
#include <ostream>  // boost/core/detail/string_view.hpp needs it first

namespace quorvane::http {

void AppendStatusLine(std::string& out, int status) {
    namespace bh = boost::beast::http;
    out.append("HTTP/1.1 ").append(std::to_string(status)).push_back(' ');
    auto reason = bh::obsolete_reason(static_cast<bh::status>(status));
    if (status == 103) {
        out.append("Early Hints");  // newer than the status table of the parser library
    } else if (bh::int_to_status(static_cast<unsigned>(status)) == bh::status::unknown) {
        // The library has no entry for such a code: 299, say, ends up as "HTTP/1.1 299 status code
        // 299".
        out.append("status code ").append(std::to_string(status));
    } else {
        out.append(reason.data(), reason.size());
    }
    out.append("\r\n");
}

std::string HTTPDate() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // The text takes 29 characters and a terminator, so 40 is enough; n leaves the terminator out.
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

}  // namespace quorvane::http
