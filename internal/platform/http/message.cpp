/*
 * Joins the request's URL parts into one string, reserving its exact length first to allocate
 * once.
 */
#include "internal/platform/http/message.hpp"

namespace quorvane::http {

std::string Request::URL() const {
    if (authority.empty()) return target;
    std::string url;
    url.reserve(scheme.size() + 3 + authority.size() + target.size());
    url.append(scheme).append("://").append(authority).append(target);
    return url;
}

}  // namespace quorvane::http
