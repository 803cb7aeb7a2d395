#pragma once
// The fields of an HTTP/2 or HTTP/3 request head as the proxy core wants them: pseudo-fields
// become the method, target and host; split cookie fields travel as one, as on HTTP/1.1.

#include <string_view>

#include "internal/platform/http/message.hpp"

namespace quorvane::http {

class RequestFields {
  public:
    void Add(Request& request, std::string_view name, std::string_view value);
    // A Host field named another authority than :authority (host names compare without
    // case, as HTTP/1.1 compares Host with an absolute-form target).
    bool Malformed() const { return malformed_; }

  private:
    bool authority_ = false;
    bool malformed_ = false;
};

}  // namespace quorvane::http
