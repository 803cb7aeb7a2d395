/*
 * Looks up a request's path in a map and awaits the stored handler; nothing locks the map, so
 * register paths before serving starts.
 */
#include "internal/api/router.hpp"

#include <utility>

namespace quorvane::api {

void Router::Handle(std::string path, Handler handler) {
    routes_.insert_or_assign(std::move(path), std::move(handler));
}

Task Router::Serve(Response& w, const Request& r) const {
    const auto it = routes_.find(r.Path());
    if (it == routes_.end()) {
        writeError(w, 404, "404 page not found");
        co_return;
    }
    co_await it->second(w, r);
}

}  // namespace quorvane::api
