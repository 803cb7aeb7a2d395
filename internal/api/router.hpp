#pragma once
// Exact-path routing: no prefixes, no trailing-slash variants. Unknown paths get 404 in the
// error form and no other header.

#include <map>
#include <string>

#include "internal/api/handler.hpp"

namespace quorvane::api {

class Router {
  public:
    // A second registration of a path replaces the first.
    void Handle(std::string path, Handler handler);
    Task Serve(Response& w, const Request& r) const;

  private:
    std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace quorvane::api
