#pragma once
// Text pieces of HTTP/1.1 response heads.

#include <string>
#include <string_view>

#include "internal/platform/http/headers.hpp"

namespace quorvane::http {

// "HTTP/1.1 <code> <reason>\r\n"; an unknown code gets "status code <code>" as reason.
void AppendStatusLine(std::string& out, int status);

// "Name: value\r\n" for every field; `skip` names fields the caller frames itself.
template <class Skip>
void AppendFields(std::string& out, const Headers& headers, Skip skip) {
    for (const auto& h : headers) {
        if (skip(h.name)) continue;
        out.append(h.name).append(": ").append(h.value).append("\r\n");
    }
}

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HTTPDate();

}  // namespace quorvane::http
