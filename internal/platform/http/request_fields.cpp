#include "internal/platform/http/request_fields.hpp"

#include <string>

namespace quorvane::http {

void RequestFields::Add(Request& r, std::string_view n, std::string_view v) {
    if (n == ":method") {
        r.method.assign(v);
    } else if (n == ":path") {
        r.target.assign(v);
    } else if (n == ":authority") {
        r.host.assign(v);
        authority_ = true;
    } else if (!n.empty() && n.front() == ':') {
        // :scheme and the rest: the director rebuilds the URL.
    } else if (n == "host") {
        // Both libraries refuse a pseudo-field after a regular one, so :authority came first.
        if (authority_) {
            if (!EqualsIgnoreCase(r.host, v)) malformed_ = true;
        } else if (r.host.empty()) {
            r.host.assign(v);
        }
    } else if (n == "cookie" && r.headers.Has("cookie")) {
        r.headers.Set("cookie", std::string(r.headers.Get("cookie")) + "; " + std::string(v));
    } else {
        r.headers.Add(n, v);
    }
}

}  // namespace quorvane::http
