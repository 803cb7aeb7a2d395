#include <utility>

#include "internal/api/api.hpp"

namespace quorvane::api {

// Every origin may call the API; the browser front end is served from elsewhere. The request's
// "Origin" is not looked at.
Handler Server::corsMiddleware(Handler next) {
    return [next = std::move(next)](Response& w, const Request& r) -> Task {
        w.SetHeader("Access-Control-Allow-Origin", "*");
        w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        w.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
        if (r.method == "OPTIONS") co_return;  // pre-flight: 200, empty body
        co_await next(w, r);
    };
}

}  // namespace quorvane::api
