/*
 * Wraps a handler in a check of a flag already set on the request; the body is not measured here.
 */
#include "internal/api/body_limit.hpp"

#include <utility>

namespace quorvane::api {

Handler limitBody(Handler next) {
    return [next = std::move(next)](Response& w, const Request& r) -> Task {
        if (r.bodyTooLarge) {
            writeError(w, 413, "Request body too large");
            co_return;
        }
        co_await next(w, r);
    };
}

}  // namespace quorvane::api
