#include "internal/api/body_limit.hpp"

#include <utility>

namespace quorvane::api {

Handler limitBody(Handler next) {
    return [next = std::move(next)](Response& w, const Request& r) {
        if (r.bodyTooLarge) {
            writeError(w, 413, "Request body too large");
            return;
        }
        next(w, r);
    };
}

}  // namespace quorvane::api
