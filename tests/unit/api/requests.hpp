#pragma once
// Requests as the HTTP server hands them to handlers.

#include <string>

#include "internal/api/handler.hpp"

namespace quorvane::api::testing {

inline Request MakeRequest(std::string method, std::string target, HeaderList headers = {},
                           std::string body = {}) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

}  // namespace quorvane::api::testing
